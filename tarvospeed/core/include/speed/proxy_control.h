// TQlProxyControl: the helper-process control that the hidden form
// TQlProxyMain owns. It starts the wrapper (the monitor, which runs the
// proxy), ends the wrapper and the proxy by process name, and puts the
// browser's proxy setting back to what it was when the program started.
//
// Files, all in the program folder: "tarvospeed.ini" ([server]
// proxy_wrap_process, proxy_wrap_param, proxy_wrap_stop_param, proxy_process;
// [media] GrabDelay) and the proxy's "tarvoproxy.ini" ([proxy] listen_ip,
// listen_port).
//
// Lifecycle: construct, FormCreate() once (takes the snapshot), then any
// number of ServiceStart()/ServiceStop() pairs; ServiceStop() twice is
// harmless. Everything runs on the GUI thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "speed/start_log.h"

#include "platform/browser_proxy.h"

namespace tarvospeed {

constexpr const char* TARVOSPEED_INI = "tarvospeed.ini";
constexpr const char* TARVOPROXY_INI = "tarvoproxy.ini";
constexpr int DEFAULT_GRAB_DELAY = 3;
constexpr std::size_t PROCESS_NAME_CUT = 15;  // wanted names compare cut to this

// The browser's proxy setting as read from the registry.
struct TPROXY {
    bool Enabled = false;
    std::string Server;  // the whole "ProxyServer" text
    std::string Host;    // before the first ':'
    int Port = 0;        // after it when it is a number, else 0
};

// Fills Host and Port from `server` ("host:port"; a text without ':' gives no
// host, and a port only when the whole text is a number).
void split_proxy_server(const std::string& server, TPROXY& out);

class TQlProxyControl {
  public:
    TQlProxyControl(std::string program_folder, TStartLog& log);

    void FormCreate();
    bool GetIniData();
    bool GetProxyListen();
    bool StartProcess(const std::string& path, const std::string& params);
    void ServiceStart();
    void ServiceStop();
    void StopProcesses();

    // Processes by name, only among this user's; with `folder` given, only
    // those whose program lies in that folder. Ending helpers by name must
    // never reach another user's or another installation's processes.
    static bool ProcessExists(const std::string& name, const std::string& folder = "");
    static void KillProcesses(const std::string& name, const std::string& folder = "");
    static void ReadIEProxy(TPROXY& proxy);
    static void ApplyIEProxy(const std::string& host, int port, bool enabled,
                             const std::vector<platform::DesktopProxyKey>* desktop = nullptr,
                             const std::optional<std::string>& bypass = std::nullopt);
    void RestoreIEProxy();

    std::string WrapProcess, WrapParam, WrapStopParam, ProxyProcess;
    int GrabDelay = DEFAULT_GRAB_DELAY;
    std::string ListenIp;
    int ListenPort = 0;
    TPROXY SavedProxy;
    // The desktop's proxy setting as FormCreate found it (mode, hosts, ports,
    // ignore-hosts...), which RestoreIEProxy puts back exactly (empty where
    // there is none; dropped with SavedProxy when that pointed at our own
    // proxy). The LAN's bypass list is kept beside it, since the monitor
    // writes one.
    std::vector<platform::DesktopProxyKey> SavedDesktop;
    std::optional<std::string> SavedBypass;

  private:
    std::string folder_;
    TStartLog& log_;
};

}  // namespace tarvospeed
