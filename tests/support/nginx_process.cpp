/*
 * Starts a private nginx for one test. The constructor writes a configuration with a loopback port
 * and the test folder's pid, log, temp and root paths, starts nginx as a child, and counts it
 * ready once a TCP connect succeeds. Up to five ports are tried, because a port picked as free can
 * be taken before nginx binds it. The destructor stops the child.
 */
#include "nginx_process.h"

#include <chrono>
#include <sstream>

#include "platform/blocking_tcp.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace tarvo_test {

NginxProcess::NginxProcess(const fs::path& dir, const Directives& http, const Directives& server,
                           const std::string& listen_params)
    : dir_(dir) {
    fs::create_directories(dir_ / "www");
    fs::create_directories(dir_ / "tmp");
    const std::string d = dir_.string();
    // A successful attempt sets ok_, which ends the loop; after five failures ok_ stays false.
    for (int attempt = 0; attempt < 5 && !ok_; ++attempt) {
        port_ = platform::free_loopback_port();
        std::ostringstream c;
        c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
          << "pid " << d << "/nginx.pid;\n"
          << "error_log " << d << "/error.log warn;\n"
          << "events { worker_connections 1024; }\n"
          << "http {\n"
          << "  default_type application/octet-stream;\n"
          << "  client_body_temp_path " << d << "/tmp/body;\n"
          << "  proxy_temp_path " << d << "/tmp/proxy;\n"
          << "  fastcgi_temp_path " << d << "/tmp/fastcgi;\n"
          << "  uwsgi_temp_path " << d << "/tmp/uwsgi;\n"
          << "  scgi_temp_path " << d << "/tmp/scgi;\n"
          << "  sendfile on;\n"
          << http(port_) << "  server {\n"
          << "    listen 127.0.0.1:" << port_ << listen_params << ";\n"
          << "    server_name localhost;\n"
          << "    root " << d << "/www;\n"
          << server(port_) << "  }\n}\n";
        write_file(dir_ / "nginx.conf", c.str());
        platform::ChildOptions o;
        o.stderr_path = (dir_ / "nginx.stderr").string();
        // A start that fails skips the wait and goes straight to the next port.
        if (child_.start({"/usr/sbin/nginx", "-p", d, "-c", (dir_ / "nginx.conf").string()}, o) !=
            0)
            continue;
        // A connect alone is not enough: if another process took the port, the connect reaches it
        // while nginx has exited, so running() must also hold.
        ok_ = wait_until(
                  [&] {
                      platform::TcpSocket s;
                      return s.connect("127.0.0.1", port_, 500) == 0;
                  },
                  std::chrono::seconds(5)) &&
              child_.running();
        // A failed attempt is stopped before the next port is tried.
        if (!ok_) child_.stop();
    }
}

NginxProcess::~NginxProcess() { child_.stop(); }

}  // namespace tarvo_test
