// Harness of the HTTP store tests: nginx in a temporary folder with the
// locations the store meets in the wild, its access log parsed, a controller
// on its own work queue, and browsers played on that queue as the
// acceleration job would (connect upstream, prefetch, become a store client)
// with the test holding the browser's end of the connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nginx_process.h"
#include "platform/blocking_tcp.h"
#include "store_http/http_ctrl.h"
#include "test_support.h"

struct ACL_WORKQ;
struct HTTP_HDR_REQ;
struct ACL_WORKER_ATTR;

namespace store_http_test {

// nginx on a free loopback port serving root() under:
//   /files/...    plain files with ranges
//   /slow/...     the same files at `rate` per connection (limit_rate)
//   /norange/...  the same files, ranges ignored (max_ranges 0: 200 to a ranged request)
//   /forbid/...   the same files, 403 to any ranged request
//   /loop/N       302 to /loop/N+1, and /loop/10 back to /loop/1
// plus the directives of `extra` in the server block (the root is
// dir/www), for tests that need locations of their own.
class StoreNginx {
  public:
    StoreNginx(const std::filesystem::path& dir, const std::string& rate,
               const std::string& extra = "");
    bool ok() const { return nginx_.ok(); }
    int port() const { return nginx_.port(); }
    std::filesystem::path root() const { return nginx_.root(); }

    struct Hit {
        std::string connection;
        int status = 0;
        std::string range;  // "-" when none
        int64_t bytes = 0;
        std::string uri;
        double end = 0;      // when the request ended, seconds since the epoch
        double seconds = 0;  // how long it took
        std::string via;     // the proxy's x-via-tarvospeed, "-" when none
    };
    std::vector<Hit> hits() const;

  private:
    std::filesystem::path dir_;
    tarvo_test::NginxProcess nginx_;
};

// A controller (with its loop running) on a work queue of `threads`.
struct Store {
    explicit Store(const std::string& cache_dir, int threads = 100);
    ~Store();
    ACL_WORKQ* wq = nullptr;
    HTTP_CTRL* ctrl = nullptr;
    STORE_CTRL* base() { return &ctrl->ctrl; }
};

struct BrowserOptions {
    int port = 0;               // origin port
    std::string path;           // what the upstream connection asks for
    std::string template_path;  // what later workers ask for ("" = path)
    std::string host;           // Host of the template ("" = 127.0.0.1:port)
    std::string id;             // resource id
    int max_thread = 5;
    int can_save = 1;
    int part_save = 1;
    int64_t close_after = -1;  // the browser hangs up after this many body bytes
    // More "Name: value" lines of the template, such as the user's cookie.
    std::vector<std::string> template_lines;
};

// One diverted exchange. start() queues the job on the store's work queue;
// the browser's bytes are collected on a thread of the test.
class Browser {
  public:
    Browser(Store& store, BrowserOptions opts);
    ~Browser();
    void start();
    bool wait_done(int seconds);
    std::string body();  // what the browser received
    int result() const { return result_.load(); }

  private:
    static void job(int, ACL_WORKER_ATTR* attr);
    void run();
    Store& store_;
    BrowserOptions opts_;
    platform::TcpListener listener_;
    std::thread reader_;
    std::mutex mu_;
    std::string received_;
    std::atomic<bool> done_{false};
    std::atomic<int> result_{-2};
};

// Sends `body` at about 3 MB/s, so that later workers start while the first
// connection still reads. 0, or -1 when the peer went away.
int send_paced(platform::TcpSocket& s, const std::string& body);

// A random address of 127.0.0.0/8 other than 127.0.0.1: another service on
// the user's machine.
std::string other_loopback_ip();

// A parsed "GET `path`" with Host `host`, "Connection: close" and `lines`.
HTTP_HDR_REQ* make_request(const std::string& path, const std::string& host,
                           const std::vector<std::string>& lines = {});

// The final cache path of `id` in `dir`.
std::string cache_path(const std::string& dir, const std::string& id);

// Open descriptors of this process.
int open_fds();

}  // namespace store_http_test
