// Test harness for the proxy: a real nginx on a free loopback port serving
// generated files, small scripted servers on raw sockets, a curl runner, and
// a tarvoproxy instance started from its own copy with its own ini file.
//
// Everything lives in one temporary folder that is removed at the end; every
// process started here is stopped by the object that started it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nginx_process.h"
#include "platform/blocking_tcp.h"
#include "platform/child_process.h"
#include "test_support.h"

namespace proxy_test {

using tarvo_test::pattern_bytes;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;

// nginx serving `root()` on 127.0.0.1:port(), loopback only, with its own pid,
// log and temp paths. Locations:
//   /redirect     302 to /small.html
//   /chunked/...  proxied to `chunk_upstream_port` (when set) without buffering,
//                 so an upstream reply without length reaches clients chunked
class Nginx {
  public:
    explicit Nginx(const std::filesystem::path& dir, int chunk_upstream_port = 0);
    bool ok() const { return nginx_.ok(); }
    int port() const { return nginx_.port(); }
    std::filesystem::path root() const { return nginx_.root(); }
    std::string url(const std::string& path) const;

  private:
    tarvo_test::NginxProcess nginx_;
};

// A server on a raw loopback socket: each accepted connection runs `handler`
// on its own thread. Counts the connections it accepted.
class ScriptedServer {
  public:
    using Handler = std::function<void(platform::TcpSocket&)>;
    // Listens on `ip` (127.0.0.1 unless given) and a free port.
    explicit ScriptedServer(Handler handler, const std::string& ip = "127.0.0.1");
    ~ScriptedServer();
    int port() const { return listener_.port(); }
    int accepted() const { return accepted_.load(); }
    // Waits up to `timeout_ms` until `n` connections were taken: the proxy may
    // answer its browser before this server's thread has accepted.
    bool wait_accepted(int n, int timeout_ms) const {
        return tarvo_test::wait_until([&] { return accepted_.load() >= n; },
                                      std::chrono::milliseconds(timeout_ms));
    }

  private:
    platform::TcpListener listener_;
    Handler handler_;
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::mutex mu_;
    std::vector<std::thread> workers_;
};

// Reads one request head (up to the blank line) and, when it carries a
// Content-Length, its body. Returns false on a close or time-out.
bool read_request(platform::TcpSocket& s, std::string& head, std::string& body,
                  int timeout_ms = 10000);

// The value of header `name` in a head, case-insensitive, or "".
std::string header_value(const std::string& head, const std::string& name);

// What a test sets of a TarvoProxy's tarvoproxy.ini and environment.
struct TarvoProxyOptions {
    std::string debug_level;  // [debug] debug_level
    std::string session_ip;   // "": a free port of 127.0.0.1, where nobody answers
    int session_port = 0;
    std::string logsvr_ip;  // "": the same unanswered address
    int logsvr_port = 0;
    int cap_title = 0;
    int use_p2p = 0;           // [p2p] use_p2p: fetch tails of fast downloads from peers
    int http_max_threads = 0;  // 0: the built-in default
    int fast_schedule = -1;    // [store] fast_schedule; -1: no [store] section
    int accel_range = -1;      // [proxy] accel_range; -1: no key
    std::string file_regular;  // [p2p] file_regular; "": no key
    std::string type_regular;  // [p2p] type_regular; "": no key
    std::vector<std::pair<std::string, std::string>> env;  // e.g. XDG_RUNTIME_DIR for the pipe
    std::string program;    // "": a copy of the built tarvoproxy; else this other build
    int open_files = 0;     // the proxy's limit of open files (ulimit -n); 0: the test's own
    std::string ini_extra;  // further sections of tarvoproxy.ini, as text
};

// A tarvoproxy started from a copy of the built program (or of another build
// of it, for benchmarks that compare two) in dir/bin with its
// own tarvoproxy.ini (listening on a free loopback port) and registry file
// dir/registry.reg (CachePath "cache"; a later proxy on the same folder keeps
// what the first one wrote there, such as its client id).
class TarvoProxy {
  public:
    explicit TarvoProxy(const std::filesystem::path& dir, const TarvoProxyOptions& opts = {});
    ~TarvoProxy();
    bool ok() const { return ok_; }
    int port() const { return port_; }
    int pid() const { return child_.pid(); }
    bool running() { return child_.running(); }
    std::string log() const;

  private:
    std::filesystem::path dir_;
    int port_ = 0;
    bool ok_ = false;
    platform::ChildProcess child_;
};

// Waits until something accepts connections on 127.0.0.1:port.
bool wait_listening(int port, int timeout_ms);

struct CurlResult {
    int status = -1;     // curl's exit status
    std::string output;  // what curl wrote to standard output
};

// Runs curl through the proxy on `proxy_port` (no proxy when 0) with the
// extra arguments, and the body written to `body_file` when not empty.
CurlResult curl(int proxy_port, const std::vector<std::string>& args, int timeout_ms = 60000);

// Loads `url` in headless Chromium with a new empty profile, through the proxy
// on `proxy_port` (loopback included), lets its scripts run for up to
// `budget_ms` of virtual time (network waits do not count) and puts the page's
// DOM in `dom`. Chromium's exit status.
int chromium_dump_dom(int proxy_port, const std::string& url, int budget_ms, std::string& dom);

// Sends `request` raw to 127.0.0.1:port and reads the answer until the
// connection closes (or nothing came for `idle_ms`). `closed` tells which.
std::string raw_exchange(int port, const std::string& request, bool* closed = nullptr,
                         int idle_ms = 10000);

}  // namespace proxy_test
