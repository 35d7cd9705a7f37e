/*
 * Helpers that end-to-end proxy tests use to run real processes on loopback and send traffic
 * through them. Nginx and TarvoProxy write their configuration and start a child process, report
 * through ok() whether it came up, and stop it when destroyed. ScriptedServer runs an accept loop
 * on one thread and gives each connection to the handler on a worker thread; read_request and
 * header_value parse what such handlers receive. curl and chromium_dump_dom run client programs
 * with proxy variables blanked in their environment, and raw_exchange writes bytes to a socket
 * directly.
 */
#include "harness.h"

#include <cctype>
#include <chrono>
#include <sstream>

namespace fs = std::filesystem;

namespace proxy_test {

// Opens a fresh connection on each poll, with 500 as that attempt's connect time-out, until one
// succeeds or timeout_ms passes. A successful connect only shows that something accepts, not that
// it answers HTTP.
bool wait_listening(int port, int timeout_ms) {
    return tarvo_test::wait_until(
        [port] {
            platform::TcpSocket s;
            return s.connect("127.0.0.1", port, 500) == 0;
        },
        std::chrono::milliseconds(timeout_ms));
}

// ---------------------------------------------------------------- nginx

Nginx::Nginx(const fs::path& dir, int chunk_upstream_port)
    : nginx_(
          dir,
          [](int) {
              // This callback ignores its port. The directives turn off the access log, allow up
              // to 100000 requests on one kept-alive connection, and make If-Modified-Since match
              // when the file is not newer than the given time, rather than only on an exact
              // match.
              return "  access_log off;\n  keepalive_requests 100000;\n"
                     "  if_modified_since before;\n";
          },
          [&](int port) {
              // The redirect target is built from the port this callback receives.
              std::string c =
                  "    location = /redirect { return 302 http://127.0.0.1:" + std::to_string(port) +
                  "/small.html; }\n";
              // The location is added only for a positive port, so the default of 0 leaves
              // /chunked/ out.
              if (chunk_upstream_port > 0)
                  c += "    location /chunked/ { proxy_pass http://127.0.0.1:" +
                       std::to_string(chunk_upstream_port) +
                       "; proxy_buffering off; proxy_http_version 1.0; }\n";
              return c;
          }) {}

// The path is appended right after the port, so it must begin with '/'.
std::string Nginx::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

// ---------------------------------------------------------------- scripted servers

ScriptedServer::ScriptedServer(Handler handler, const std::string& ip)
    : handler_(std::move(handler)) {
    // Port 0 lets the system pick a free port, which port() reads back.
    listener_.listen(ip, 0);
    // Each accept waits at most 100, so the loop sees quit_ between waits and the destructor can
    // join it.
    thread_ = std::thread([this] {
        while (!quit_) {
            platform::TcpSocket s = listener_.accept(100);
            if (!s.valid()) continue;
            // The count rises before the handler runs, so accepted() can be ahead of what the
            // handlers have done.
            ++accepted_;
            std::lock_guard<std::mutex> lock(mu_);
            // The socket moves into its own thread, which is kept in workers_ until the destructor
            // joins it.
            workers_.emplace_back([this, sock = std::move(s)]() mutable { handler_(sock); });
        }
    });
}

ScriptedServer::~ScriptedServer() {
    // The accept loop is stopped and joined first, so no worker is added while workers_ is being
    // joined.
    quit_ = true;
    thread_.join();
    listener_.close();
    std::lock_guard<std::mutex> lock(mu_);
    // Waits for every handler to return, so a handler blocked on a read delays destruction until
    // its own time-out.
    for (auto& t : workers_) t.join();
}

bool read_request(platform::TcpSocket& s, std::string& head, std::string& body, int timeout_ms) {
    std::string buf;
    // recv_until returns 1 only when the delimiter arrived; any other result is treated as a close
    // or time-out.
    if (s.recv_until(buf, "\r\n\r\n", timeout_ms) != 1) return false;
    // Bytes already received past the blank line start the body. For example, "...\r\n\r\nab" with
    // Content-Length 5 leaves body "ab", and the loop below reads on until body holds 5 bytes.
    auto end = buf.find("\r\n\r\n") + 4;
    head = buf.substr(0, end);
    body = buf.substr(end);
    std::string len = header_value(head, "Content-Length");
    if (!len.empty()) {
        // stoul throws on a Content-Length that is not a number, rather than returning false.
        std::size_t want = std::stoul(len);
        // One deadline covers the whole body, but each recv_some may wait a full timeout_ms
        // itself, so the total can exceed timeout_ms.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (body.size() < want && std::chrono::steady_clock::now() < until) {
            if (s.recv_some(body, timeout_ms) <= 0) return false;
        }
        // Bytes beyond Content-Length, such as a pipelined next request, stay in body and are not
        // trimmed.
        if (body.size() < want) return false;
    }
    return true;
}

std::string header_value(const std::string& head, const std::string& name) {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
        // getline removes only '\n', so the '\r' of CRLF is removed here.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        // The colon must sit at exactly name's length, so a longer name that starts with `name`
        // never matches.
        if (colon == std::string::npos || colon != name.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < colon; ++i) {
            if (std::tolower(static_cast<unsigned char>(line[i])) !=
                std::tolower(static_cast<unsigned char>(name[i])))
                same = false;
        }
        if (!same) continue;
        // Only leading spaces are removed; tabs and trailing spaces stay. When a header repeats,
        // the first line wins.
        auto v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        return v;
    }
    // A missing header and a header with an empty value both give "".
    return "";
}

// ---------------------------------------------------------------- tarvoproxy

TarvoProxy::TarvoProxy(const fs::path& dir, const TarvoProxyOptions& opts) : dir_(dir / "bin") {
    fs::create_directories(dir_);
    std::string program = (dir_ / "tarvoproxy").string();
    // Either source is installed at the same path, so the steps below work the same for both.
    if (opts.program.empty())
        tarvo_test::copy_program("tarvoproxy", dir_);
    else
        tarvo_test::install_program_file(opts.program, program);
    // Written only when absent, so a later proxy on the same dir keeps what an earlier one stored
    // in this file.
    if (!fs::exists(dir / "registry.reg"))
        write_file(dir / "registry.reg",
                   "Windows Registry Editor Version 5.00\r\n\r\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Quorlen\\Productions\\06]\r\n"
                   "\"CachePath\"=\"cache\"\r\n");
    // Up to five attempts, each with new ports, because a port found free here can be taken before
    // the proxy binds it.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = platform::free_loopback_port();
        // A port that nothing listens on. Session and log server addresses use it when no ip is
        // given, so their requests go unanswered.
        int unused = platform::free_loopback_port();
        std::ostringstream ini;
        ini << "[debug]\r\ndebug_level=" << opts.debug_level << "\r\n"
            << "[proxy]\r\nlisten_ip=127.0.0.1\r\nlisten_port=" << port_ << "\r\n";
        // Keys whose option holds its sentinel (0 or -1) are left out, so the proxy uses its own
        // default.
        if (opts.http_max_threads > 0)
            ini << "http_max_threads=" << opts.http_max_threads << "\r\n";
        if (opts.accel_range >= 0) ini << "accel_range=" << opts.accel_range << "\r\n";
        ini << "[server]\r\nsession_ip="
            << (opts.session_ip.empty() ? "127.0.0.1" : opts.session_ip)
            << "\r\nsession_port=" << (opts.session_ip.empty() ? unused : opts.session_port)
            << "\r\n"
            << "logsvr_ip=" << (opts.logsvr_ip.empty() ? "127.0.0.1" : opts.logsvr_ip)
            << "\r\nlogsvr_port=" << (opts.logsvr_ip.empty() ? unused : opts.logsvr_port) << "\r\n"
            << "[p2p]\r\nuse_p2p=" << opts.use_p2p << "\r\ncap_title=" << opts.cap_title << "\r\n";
        if (!opts.file_regular.empty()) ini << "file_regular=" << opts.file_regular << "\r\n";
        if (!opts.type_regular.empty()) ini << "type_regular=" << opts.type_regular << "\r\n";
        if (opts.fast_schedule >= 0)
            ini << "[store]\r\nfast_schedule=" << opts.fast_schedule << "\r\n";
        // Appended last, so it can add sections after all of those written above.
        ini << opts.ini_extra;
        write_file(dir_ / "tarvoproxy.ini", ini.str());
        platform::ChildOptions o;
        o.cwd = dir_.string();
        o.env = opts.env;
        // The registry file lies in dir, not in bin, so proxies started on the same dir share it.
        o.env.push_back({"TARVO_REGISTRY", (dir / "registry.reg").string()});
        // A small quarantine keeps freed memory from counting as resident.
        o.env.push_back({"ASAN_OPTIONS", "detect_leaks=0:quarantine_size_mb=8"});
        o.stdout_path = (dir_ / "stdout.txt").string();
        o.stderr_path = (dir_ / "stderr.txt").string();
        std::vector<std::string> argv = {program};
        // $0 takes the program path that follows the script, and exec replaces the shell, so the
        // started child is the proxy itself.
        if (opts.open_files > 0)  // both limits: the program raises its soft one to the hard one
            argv = {"/bin/sh", "-c",
                    "ulimit -n " + std::to_string(opts.open_files) + " && exec \"$0\"", program};
        // A failed start moves on to the next attempt with new ports.
        if (child_.start(argv, o) != 0) continue;
        // The child must still be running once the port accepts, so a process that exits right
        // after binding does not count as up.
        ok_ = wait_listening(port_, 10000) && child_.running();
        // Stopped before the next attempt rewrites the ini in the same folder.
        if (!ok_) child_.stop();
    }
}

TarvoProxy::~TarvoProxy() { child_.stop(); }

std::string TarvoProxy::log() const {
    // A log that passed its cap while running keeps its earlier lines in ".1".
    return read_file(dir_ / "tarvoproxy.log.1") + read_file(dir_ / "tarvoproxy.log") +
           read_file(dir_ / "stdout.txt") + read_file(dir_ / "stderr.txt");
}

// ---------------------------------------------------------------- clients

CurlResult curl(int proxy_port, const std::vector<std::string>& args, int timeout_ms) {
    // An empty --noproxy list excludes no host from -x, loopback included.
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--noproxy", ""};
    // For a port of 0 or less there is no -x, and curl connects to the server directly.
    if (proxy_port > 0) {
        argv.push_back("-x");
        argv.push_back("http://127.0.0.1:" + std::to_string(proxy_port));
    }
    argv.insert(argv.end(), args.begin(), args.end());
    CurlResult r;
    platform::ChildOptions o;
    // curl must not pick up a proxy from the environment of the test run.
    o.env = {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""}, {"no_proxy", ""}};
    // Only standard output is kept, so tests pass -I or -D - when they need the response head.
    r.status = platform::run_program(argv, r.output, timeout_ms, o);
    return r;
}

int chromium_dump_dom(int proxy_port, const std::string& url, int budget_ms, std::string& dom) {
    // A new profile folder for each run means no cache or cookies are carried over. It is removed
    // when this function returns.
    TempDir profile;
    platform::ChildOptions o;
    o.env = {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"no_proxy", ""}};
    return platform::run_program(
        {"/usr/bin/chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
         "--no-first-run", "--disable-background-networking", "--disable-component-update",
         "--disable-sync", "--user-data-dir=" + profile.path().string(),
         "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port),
         "--proxy-bypass-list=<-loopback>", "--virtual-time-budget=" + std::to_string(budget_ms),
         "--dump-dom", url},
        dom, budget_ms + 100000, o);
}

std::string raw_exchange(int port, const std::string& request, bool* closed, int idle_ms) {
    platform::TcpSocket s;
    std::string out;
    // A failed connect sets closed and returns "", so callers cannot tell it from a connection
    // that closed at once.
    if (s.connect("127.0.0.1", port) != 0) {
        if (closed) *closed = true;
        return out;
    }
    s.send_all(request);
    int c = s.recv_until_close(out, idle_ms);
    // recv_until_close returning 1 means the peer closed; an idle time-out or any other result
    // sets closed to false.
    if (closed) *closed = c == 1;
    return out;
}

}  // namespace proxy_test
