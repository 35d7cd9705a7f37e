// A private nginx for a test: one process without workers (it runs as the
// user who started it, root or not, and reads the test's own folder), on a
// free loopback port, with its pid, error log and temp paths in `dir` and its
// root in `dir`/www. The caller adds the directives its tests need.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "platform/child_process.h"

namespace tarvo_test {

class NginxProcess {
  public:
    // Lines for the http block and for its one server block, given the port
    // that was picked (locations that redirect to the server itself name it).
    using Directives = std::function<std::string(int port)>;

    // Starts nginx and waits until it listens; a port taken meanwhile by
    // someone else is tried again with another. ok() says whether it runs.
    // `listen_params` follow the address on the listen line (" sndbuf=16k").
    NginxProcess(const std::filesystem::path& dir, const Directives& http, const Directives& server,
                 const std::string& listen_params = "");
    ~NginxProcess();
    NginxProcess(const NginxProcess&) = delete;
    NginxProcess& operator=(const NginxProcess&) = delete;

    bool ok() const { return ok_; }
    int port() const { return port_; }
    std::filesystem::path root() const { return dir_ / "www"; }

  private:
    std::filesystem::path dir_;
    int port_ = 0;
    bool ok_ = false;
    platform::ChildProcess child_;
};

}  // namespace tarvo_test
