/*
 * Starts the log server as a child process and learns its port from its own output, then reads
 * back the statistics lines it stored. Creates the desktop program's pipe pair in a given runtime
 * folder by pointing XDG_RUNTIME_DIR there only while the pipes are made. Drains that pipe into a
 * buffer and splits it into NUL-ended messages. Polls the proxy's log for the client id its login
 * reported.
 */
#include "world_programs.h"

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace accel_test {

LogServerProcess::LogServerProcess(const fs::path& dir) : dir_(dir) {
    platform::ChildOptions o;
    o.stdout_path = (dir_ / "logsvr.out").string();
    o.stderr_path = (dir_ / "logsvr.err").string();
    // If the start fails, port_ stays 0, so ok() reports false.
    if (child_.start(
            {tarvo_test::program_file("tarvo_logsvr"), "-p", "0", "-d", (dir_ / "logsvr").string()},
            o) != 0)
        return;
    std::smatch m;
    // The wait ends once a port is seen or the child has exited; in the second case port_ stays 0.
    tarvo_test::wait_until(
        [&] {
            std::string out = tarvo_test::read_file(dir_ / "logsvr.out");
            if (std::regex_search(out, m, std::regex("listening port=([0-9]+)")))
                port_ = std::stoi(m[1].str());
            return port_ > 0 || !child_.running();
        },
        20s);
}

std::vector<std::string> LogServerProcess::stat_lines() const {
    std::string all = tarvo_test::read_file(dir_ / "logsvr" / "stat_lines.log");
    std::vector<std::string> lines;
    // Each line keeps its "\r\n"; text after the last "\r\n" is kept as a final line, so "a\r\nb"
    // gives "a\r\n" and "b".
    for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find("\r\n", at);
        end = end == std::string::npos ? all.size() : end + 2;
        lines.push_back(all.substr(at, end - at));
        at = end;
    }
    return lines;
}

DesktopPipe::DesktopPipe(const fs::path& run_dir) : run_dir_(run_dir) {
    fs::create_directories(run_dir_);
    ::chmod(run_dir_.c_str(), 0700);
    // The pipe's place is read from the environment when it is made.
    const char* before = std::getenv("XDG_RUNTIME_DIR");
    // A copy is taken because setenv may change the storage that getenv's pointer refers to.
    const std::string saved = before != nullptr ? before : "";
    ::setenv("XDG_RUNTIME_DIR", run_dir_.c_str(), 1);
    ok_ = _pipe_initial(&pipe_, true, ".", "P2P_CLIENT_PIPE", "STP") == 0;
    // Restores the earlier value, or removes the variable, so later code in the test process sees
    // the environment unchanged.
    if (before != nullptr)
        ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

std::vector<std::string> DesktopPipe::messages() {
    char buf[4096];
    // A zero wait means the read loop never blocks; it stops once nothing more is ready.
    while (pipe_.pipe_in.wait_readable(0) > 0) {
        long n = pipe_.pipe_in.read(buf, sizeof(buf));
        if (n <= 0) break;
        bytes_.append(buf, static_cast<std::size_t>(n));
    }
    std::vector<std::string> out;
    std::size_t at = 0;
    // bytes_ is never trimmed, so each call returns every complete message since the start. A tail
    // without its NUL is left out until the NUL arrives.
    for (std::size_t nul; (nul = bytes_.find('\0', at)) != std::string::npos; at = nul + 1)
        out.push_back(bytes_.substr(at, nul - at));
    return out;
}

std::vector<std::string> DesktopPipe::ready_messages() {
    std::vector<std::string> ready;
    for (const std::string& msg : messages())
        if (msg.rfind("RDY", 0) == 0) ready.push_back(msg);
    return ready;
}

std::uint32_t login_client_id(const proxy_test::TarvoProxy& proxy,
                              std::chrono::milliseconds timeout) {
    std::smatch m;
    const std::regex login("login callback\\. client id is ([0-9]+)");
    std::string log;
    if (!tarvo_test::wait_until(
            [&] {
                log = proxy.log();
                return std::regex_search(log, m, login);
            },
            timeout))
        return 0;
    return static_cast<std::uint32_t>(std::stoul(m[1].str()));
}

}  // namespace accel_test
