// The programs around a real tarvoproxy in the end-to-end tests that play a
// user's whole machine: tools/logsvr as its own process, and the desktop
// program's end of the pipe pair (created in a runtime folder of the test's
// own, read by the test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "harness.h"
#include "named_pipe.h"
#include "platform/child_process.h"

namespace accel_test {

// tools/logsvr on a free port; it keeps each statistics line it receives in
// a file of `dir`.
class LogServerProcess {
  public:
    explicit LogServerProcess(const std::filesystem::path& dir);
    bool ok() const { return port_ > 0; }
    int port() const { return port_; }
    // The statistics lines received so far, each with its "\r\n".
    std::vector<std::string> stat_lines() const;

  private:
    std::filesystem::path dir_;
    int port_ = 0;
    platform::ChildProcess child_;
};

// The desktop program's end of "P2P_CLIENT_PIPE": made in `run_dir` (created
// with mode 0700), the folder a proxy started with XDG_RUNTIME_DIR=run_dir
// opens it in. The pipes must exist before that proxy starts.
class DesktopPipe {
  public:
    explicit DesktopPipe(const std::filesystem::path& run_dir);
    bool ok() const { return ok_; }
    const std::filesystem::path& run_dir() const { return run_dir_; }
    // The messages the proxy wrote so far, each without its NUL.
    std::vector<std::string> messages();
    // The "RDY" messages among them.
    std::vector<std::string> ready_messages();

  private:
    std::filesystem::path run_dir_;
    NAMED_PIPE pipe_;
    std::string bytes_;
    bool ok_ = false;
};

// The client id the session server gave `proxy` at its login (its debug line
// "login callback. client id is N" needs debug_level 73:2), or 0 when none
// came within `timeout`.
std::uint32_t login_client_id(const proxy_test::TarvoProxy& proxy,
                              std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace accel_test
