/*
 * Loads the web pages and the upload tool's default locations from an ini file, finds the upload
 * tool and starts it, and opens pages in the desktop's browser. The tool's location is looked up
 * first in the registry and then in the configured defaults, and a path counts only if the file
 * exists. AskUpdater only posts a check request to the updater.
 */
#include "speed/maker_services.h"

#include "platform/desktop_open.h"
#include "platform/file.h"
#include "platform/message_endpoint.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "speed/config_store.h"

namespace tarvospeed {

namespace {

bool is_file(const std::string& path) {
    // A non-negative size is used as the existence test; an empty path is never a file.
    return !path.empty() && platform::file_size(path.c_str()) >= 0;
}

// Splits on ';' and drops empty pieces: "a;;b;" gives {"a", "b"} and "" gives an empty list.
std::vector<std::string> split_paths(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // The <= lets the text after the last ';' be taken, since end then becomes text.size().
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace

TMakerConfig LoadMakerConfig(const std::string& ini_path) {
    TMakerConfig c;
    c.HelpPage = ReadIniString("web", "help_page", ini_path);
    c.VideoSite = ReadIniString("web", "video_site", ini_path);
    c.UploadPage = ReadIniString("web", "upload_page", ini_path);
    c.DownloadPage = ReadIniString("web", "download_page", ini_path);
    // Each default path is tried in the order written in the ini file.
    c.UploadToolPaths = split_paths(ReadIniString("upload", "default_paths", ini_path));
    return c;
}

std::string FindUploadTool(const TMakerConfig& config) {
    platform::RegKey key;
    platform::RegValue v;
    // A stale "exepath" (the tool was removed) is no tool: the default places
    // and the upload page come next.
    if (platform::RegKey::open(platform::RegRoot::local_machine, UPLOAD_REGISTRY_KEY, key) == 0 &&
        key.query(UPLOAD_PATH_VALUE, v) == 0 && is_file(v.text))
        return v.text;
    for (const std::string& path : config.UploadToolPaths)
        if (is_file(path)) return path;
    // An empty result means no tool was found anywhere.
    return "";
}

int StartUploadTool(const std::string& path) {
    // The path is quoted so a folder with spaces stays one program path.
    return platform::process_create_detached("\"" + path + "\"", nullptr);
}

int OpenWebPage(const std::string& url) {
    // An empty url fails with -1 without asking the desktop to open anything.
    return url.empty() ? -1 : platform::desktop_open_url(url);
}

bool AskUpdater() {
    // Success means the post call returned 0; whether the updater acts on it is not known here.
    return platform::message_post(UPDATER_WINDOW, WM_UPDATER_CHECK, UPDATER_CHECK_WPARAM, 0) == 0;
}

}  // namespace tarvospeed
