// A TCP relay on loopback that holds every byte for a fixed time each way,
// standing for a far server: a round trip through it takes twice that time.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace proxy_bench {

class DelayRelay {
  public:
    // Listens on a free port of 127.0.0.1 and relays each connection to
    // 127.0.0.1:`target_port`, every chunk `one_way_ms` late in either way.
    DelayRelay(int target_port, int one_way_ms);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    bool ok() const { return listen_fd_ >= 0; }
    int port() const { return port_; }

  private:
    struct Link;
    void accept_loop();
    static void pump(std::shared_ptr<Link> link, bool client_to_server, int delay_ms,
                     const std::atomic<bool>* stop);

    int target_port_;
    int one_way_ms_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<std::thread> pumps_;
};

}  // namespace proxy_bench
