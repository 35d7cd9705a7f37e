// The maker's services around the program, none of them part of this system:
// its web pages, its batch upload tool and its updater.
//
// Where they are is the deployment's choice, kept in "tarvospeed.ini":
//
//     [web]
//     help_page=...       the help page (main window, tray menu "操作帮助(&H)")
//     video_site=...      the video site (tray menu "Quorlen视频(&V)")
//     upload_page=...     where the upload tool is offered when it is absent
//     download_page=...   the about box's link
//     [upload]
//     default_paths=...   the upload tool's default install locations, ";" between
//
// The upload tool's own installer names it in the registry:
// HKEY_LOCAL_MACHINE "\Software\Quorlen\Productions\07" value "exepath". The
// updater is a program of its own that listens as the window "TQlForm_Update"
// (platform/message_endpoint.h) for WM_USER+2 with the parameters 6 and 0.
#pragma once

#include <string>
#include <vector>

namespace tarvospeed {

constexpr const char* UPLOAD_REGISTRY_KEY = "\\Software\\Quorlen\\Productions\\07";
constexpr const char* UPLOAD_PATH_VALUE = "exepath";
constexpr const char* UPDATER_WINDOW = "TQlForm_Update";
constexpr int WM_UPDATER_CHECK = 1024 + 2;  // WM_USER+2
constexpr long UPDATER_CHECK_WPARAM = 6;

struct TMakerConfig {
    std::string HelpPage, VideoSite, UploadPage, DownloadPage;
    std::vector<std::string> UploadToolPaths;
};

// The values of the [web] and [upload] sections of `ini_path` (empty when
// missing).
TMakerConfig LoadMakerConfig(const std::string& ini_path);

// The upload tool to run: the registry's "exepath" when that file exists,
// else the first default location that exists; "" when there is none.
std::string FindUploadTool(const TMakerConfig& config);

// Starts the upload tool at `path` on its own. 0, or -1.
int StartUploadTool(const std::string& path);

// Opens `url` in the desktop's web browser. 0, or -1 (also for no address).
int OpenWebPage(const std::string& url);

// Tells a running updater to look for an update. false when no updater runs.
bool AskUpdater();

}  // namespace tarvospeed
