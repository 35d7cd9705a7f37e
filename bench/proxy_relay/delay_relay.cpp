/*
 * Relays each loopback TCP connection to a target port, holding every received chunk for a fixed
 * delay before sending it on. The constructor listens on a free port and starts an acceptor
 * thread. For each client it opens a connection to the target and starts two pump threads, one per
 * direction, that share one Link. The Link's `over` flag lets either pump end the other, and
 * `stop_` ends every thread. Every wait is capped at 50 ms, so both flags are seen within that
 * time.
 */
#include "delay_relay.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <string>
#include <thread>

#include "platform/blocking_tcp.h"
#include "platform/socket.h"

namespace proxy_bench {

using Clock = std::chrono::steady_clock;

// Both ends of one relayed connection; the last pump to leave closes them.
// Either way ending (after its held bytes went out) ends both: the proxy
// asks for one answer per connection, so nothing half-closed must live on.
struct DelayRelay::Link {
    int client = -1;
    int server = -1;
    // Set by whichever pump ends first; the other pump sees it on its next pass and leaves too.
    std::atomic<bool> over{false};
    ~Link() {
        if (client >= 0) platform::sock_close(client);
        if (server >= 0) platform::sock_close(server);
    }
};

DelayRelay::DelayRelay(int target_port, int one_way_ms)
    : target_port_(target_port), one_way_ms_(one_way_ms) {
    port_ = platform::free_loopback_port();
    listen_fd_ = platform::sock_tcp();
    if (listen_fd_ < 0) return;
    platform::sock_set_reuseaddr(listen_fd_);
    if (platform::sock_bind_listen(listen_fd_, "127.0.0.1", port_, 64) < 0) {
        platform::sock_close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
}

DelayRelay::~DelayRelay() {
    stop_ = true;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard<std::mutex> lock(mu_);
    // Each pump checks `stop_` at least every 50 ms, so these joins return soon after it is set.
    for (auto& t : pumps_) t.join();
    if (listen_fd_ >= 0) platform::sock_close(listen_fd_);
}

void DelayRelay::accept_loop() {
    while (!stop_) {
        // The 50 ms limit bounds how long shutdown waits for this loop.
        if (platform::fd_wait(listen_fd_, platform::WAIT_READ, 50) != 1) continue;
        int client = platform::sock_accept(listen_fd_, nullptr);
        if (client < 0) continue;
        auto link = std::make_shared<Link>();
        link->client = client;
        link->server = platform::sock_tcp();
        // Leaving drops the only reference to `link`, and its destructor closes the client socket.
        if (link->server < 0 || platform::sock_connect(link->server, "127.0.0.1", target_port_) < 0)
            continue;  // the client sees its connection close
        std::lock_guard<std::mutex> lock(mu_);
        // The pumps get a pointer to `stop_`, which stays valid because the destructor joins them
        // before the relay goes away.
        pumps_.emplace_back(pump, link, true, one_way_ms_, &stop_);
        pumps_.emplace_back(pump, link, false, one_way_ms_, &stop_);
    }
}

// One way of a link: what arrives is sent on once it is `delay_ms` old.
void DelayRelay::pump(std::shared_ptr<Link> link, bool client_to_server, int delay_ms,
                      const std::atomic<bool>* stop) {
    const int from = client_to_server ? link->client : link->server;
    const int to = client_to_server ? link->server : link->client;
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };
    std::deque<Chunk> held;
    bool ended = false;
    char buf[65536];
    while (!*stop && !link->over) {
        auto now = Clock::now();
        while (!held.empty() && held.front().due <= now) {
            const std::string& b = held.front().bytes;
            // A short send counts as failure and ends both directions.
            if (platform::sock_send(to, b.data(), b.size()) != static_cast<long>(b.size())) {
                link->over = true;
                return;
            }
            held.pop_front();
        }
        if (ended && held.empty()) break;
        int wait_ms = 50;
        if (!held.empty()) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(held.front().due - now);
            // The +1 undoes the truncation of duration_cast: with 12.7 ms left, it waits 13 ms, so
            // the chunk is due on waking.
            wait_ms = static_cast<int>(std::min<long long>(wait_ms, left.count() + 1));
        }
        // After end of input nothing more is read; this only waits for held chunks to come due.
        if (ended) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            continue;
        }
        if (platform::fd_wait(from, platform::WAIT_READ, wait_ms) != 1) continue;
        long n = platform::sock_recv(from, buf, sizeof buf);
        if (n <= 0) {
            ended = true;
            continue;
        }
        // The due time is stamped when the chunk arrives, so each byte is late by exactly
        // `delay_ms`, however many chunks are queued ahead of it.
        held.push_back({Clock::now() + std::chrono::milliseconds(delay_ms),
                        std::string(buf, static_cast<std::size_t>(n))});
    }
    link->over = true;
}

}  // namespace proxy_bench
