/*
 * Drives the local proxy from the program folder and keeps the browser proxy settings in step with
 * it. The ini files give the wrapper and proxy program names and the listen address, ServiceStart
 * launches the wrapper, and ServiceStop kills this user's wrapper and proxy processes under the
 * folder. FormCreate snapshots the browser, desktop and LAN bypass settings, and RestoreIEProxy
 * writes that snapshot back. FormCreate must therefore run before the proxy changes those
 * settings.
 */
#include "speed/proxy_control.h"

#include <cctype>
#include <charconv>
#include <filesystem>
#include <vector>

#include "platform/browser_proxy.h"
#include "platform/current_folder.h"
#include "platform/process.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "speed/config_store.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

// Either separator ends the folder part: "a\\b/c.exe" gives "c.exe".
std::string file_name_part(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The whole string must be a number: "8080" passes, "8080x" and "" fail.
bool parse_int(const std::string& s, int& out) {
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// The folder as the process list names programs: links resolved, no
// trailing separator. "" stays "" (any folder).
std::string canonical_folder(const std::string& folder) {
    if (folder.empty()) return "";
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(folder, ec);
    // If the path cannot be resolved, the folder is used as given.
    if (ec) p = folder;
    std::string out = p.lexically_normal().string();
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// This user's processes whose file name or whole path is `wanted` (letter
// case aside) and, when `folder` is given, whose program lies in it or in a
// folder under it (a wrapper named "bin/tarvomonitor").
template <typename F>
void for_each_named(const std::string& wanted, const std::string& folder, bool cut, F&& f) {
    std::vector<platform::ProcessEntry> list;
    // If the process list cannot be read, no process is visited.
    if (platform::process_list(list) != 0) return;
    std::string name = wanted;
    // Only when cut is asked for is the name shortened to PROCESS_NAME_CUT characters before
    // comparing.
    if (cut && name.size() > PROCESS_NAME_CUT) name.resize(PROCESS_NAME_CUT);
    const long user = platform::process_user();
    const std::string home = canonical_folder(folder);
    for (const auto& p : list) {
        if (p.uid != user) continue;
        // Comparing against home plus "/" keeps "/opt/t2/x" from matching the folder "/opt/t".
        if (!home.empty() && p.exe_path.compare(0, home.size() + 1, home + "/") != 0) continue;
        if (same_text(p.exe_name, name) || same_text(p.exe_path, name)) {
            // The callback returns false to stop the walk early.
            if (!f(p)) return;
        }
    }
}

}  // namespace

void split_proxy_server(const std::string& server, TPROXY& out) {
    out.Server = server;
    std::size_t colon = server.find(':');
    int port = 0;
    if (colon == std::string::npos) {
        out.Host.clear();
        out.Port = parse_int(server, port) ? port : 0;
        return;
    }
    out.Host = server.substr(0, colon);
    out.Port = parse_int(server.substr(colon + 1), port) ? port : 0;
}

TQlProxyControl::TQlProxyControl(std::string program_folder, TStartLog& log)
    : folder_(std::move(program_folder)), log_(log) {}

// The snapshot is taken before the listen address is read, since the check below compares the two.
void TQlProxyControl::FormCreate() {
    ReadIEProxy(SavedProxy);
    platform::desktop_proxy_snapshot(SavedDesktop);
    platform::BrowserProxyStored lan;
    if (platform::browser_proxy_read(lan) == 0) SavedBypass = lan.bypass;
    GetProxyListen();
    // A snapshot that points at our own proxy is what an earlier run left:
    // restoring it would keep the browser on a proxy that is gone.
    if (!ListenIp.empty() && SavedProxy.Host.find(ListenIp) != std::string::npos &&
        ListenPort == SavedProxy.Port) {
        SavedProxy = TPROXY{};
        SavedDesktop.clear();
        SavedBypass.reset();
    }
}

// false only when no wrapper program is configured; the other values are read either way.
bool TQlProxyControl::GetIniData() {
    std::string ini = folder_ + TARVOSPEED_INI;
    std::string wrap = ReadIniString("server", "proxy_wrap_process", ini);
    WrapParam = ReadIniString("server", "proxy_wrap_param", ini);
    WrapStopParam = ReadIniString("server", "proxy_wrap_stop_param", ini);
    ProxyProcess = ReadIniString("server", "proxy_process", ini);
    GrabDelay = platform::profile_read_int("media", "GrabDelay", DEFAULT_GRAB_DELAY, ini.c_str());
    // The wrapper name is joined onto the program folder as is, so it is a relative name.
    WrapProcess = folder_ + wrap;
    return !wrap.empty();
}

bool TQlProxyControl::GetProxyListen() {
    std::string ini = folder_ + TARVOPROXY_INI;
    ListenIp = ReadIniString("proxy", "listen_ip", ini);
    int port = 0;
    ListenPort = parse_int(ReadIniString("proxy", "listen_port", ini), port) ? port : 0;
    return true;
}

bool TQlProxyControl::StartProcess(const std::string& path, const std::string& params) {
    log_.Add("StartProcess", "启动进程: " + path + " " + params);
    // The path is quoted and the parameters are appended unchanged; true means the process was
    // created.
    return platform::process_create_detached("\"" + path + "\" " + params, nullptr) == 0;
}

void TQlProxyControl::ServiceStart() {
    log_.Add("ServiceStart", "before GetIniData");
    if (!GetIniData()) {
        log_.Add("ServiceStart", "GetIniData failed.");
        return;
    }
    log_.Add("ServiceStart", "after GetIniData");
    // The wrapper is started from the program folder, and the caller's folder is restored
    // afterwards if it could be read.
    std::string saved = platform::current_folder();
    platform::set_current_folder(folder_);
    if (!StartProcess(WrapProcess, WrapParam)) {
        // Kept in the log, where a user or a test can see why nothing runs.
        log_.Add("ServiceStart", "启动代理服务失败! " + WrapProcess + " - " + WrapParam);
    }
    if (!saved.empty()) platform::set_current_folder(saved);
}

void TQlProxyControl::ServiceStop() {
    log_.Add("ServiceStop", "before GetIniData");
    // Processes are only stopped when the ini could be read, because their names come from it.
    if (GetIniData()) {
        platform::set_current_folder(folder_);
        StopProcesses();
    }
    // The browser settings are restored even when the ini could not be read.
    RestoreIEProxy();
}

void TQlProxyControl::StopProcesses() {
    std::string wrapper = file_name_part(WrapProcess);
    // Only the file names are matched, limited to processes under the program folder.
    if (ProcessExists(wrapper, folder_)) {
        log_.Add("StopProcesses", "find out proxy wrapper process in processes list. killing...");
        KillProcesses(wrapper, folder_);
        log_.Add("StopProcesses", "after kill the proxy wrapper process.");
    }
    std::string proxy = file_name_part(ProxyProcess);
    if (ProcessExists(proxy, folder_)) {
        log_.Add("StopProcesses", "find out proxy process in processes list. killing...");
        KillProcesses(proxy, folder_);
        log_.Add("StopProcesses", "after kill the proxy process.");
    }
}

bool TQlProxyControl::ProcessExists(const std::string& name, const std::string& folder) {
    bool found = false;
    // Uses the shortened name and stops at the first match.
    for_each_named(file_name_part(name), folder, true, [&](const platform::ProcessEntry&) {
        found = true;
        return false;
    });
    return found;
}

void TQlProxyControl::KillProcesses(const std::string& name, const std::string& folder) {
    for_each_named(name, folder, false, [](const platform::ProcessEntry& p) {
        // Every matching process is terminated, by its full name; the results are ignored.
        platform::process_terminate(p.pid);
        return true;
    });
}

void TQlProxyControl::ReadIEProxy(TPROXY& proxy) {
    platform::BrowserProxyStored stored;
    // If the stored settings cannot be read, the proxy is left as it was.
    if (platform::browser_proxy_read(stored) != 0) return;
    // A missing enable flag means disabled; a missing server gives an empty Host and Port 0.
    proxy.Enabled = stored.enable.value_or(0) != 0;
    split_proxy_server(stored.server.value_or(""), proxy);
}

void TQlProxyControl::ApplyIEProxy(const std::string& host, int port, bool enabled,
                                   const std::vector<platform::DesktopProxyKey>* desktop,
                                   const std::optional<std::string>& bypass) {
    platform::BrowserProxyOptions opts;
    opts.enabled = enabled;
    opts.server = host + ":" + std::to_string(port);
    opts.host = host;
    opts.port = port;
    opts.desktop_saved = desktop;
    platform::BrowserProxyOptions lan = opts;
    lan.bypass = bypass;  // the LAN's own list when one was saved, else none
    platform::browser_proxy_write(nullptr, lan);
    std::vector<std::string> entries;
    // Each connection entry is written with its own copy of the options.
    platform::browser_proxy_entries(entries);
    for (const std::string& entry : entries) {
        platform::BrowserProxyOptions dial = opts;
        dial.bypass = entry;  // the bypass list takes the connection's name
        platform::browser_proxy_write(entry.c_str(), dial);
    }
    // The desktop settings get the options without any bypass.
    platform::desktop_proxy_write(opts);
}

void TQlProxyControl::RestoreIEProxy() {
    // If FormCreate cleared the snapshot, this writes an empty host, port 0 and disabled.
    ApplyIEProxy(SavedProxy.Host, SavedProxy.Port, SavedProxy.Enabled, &SavedDesktop, SavedBypass);
}

}  // namespace tarvospeed
