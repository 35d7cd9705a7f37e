// Pieces of range transfer tests and benchmarks that wire clients together
// through the in-memory transport (mem_links.h):
// - TransferSide: one client's range transfer with its own session lock and
//   timer thread, taking the transport's events as the session does;
// - FetchedBytes: a data-received handler that puts each piece at its offset
//   and notes the completion call and failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "peer_link.h"
#include "range_transfer.h"
#include "timer_queue.h"

namespace p2p_test {

class TransferSide : public p2p::PeerLinkEvents {
  public:
    explicit TransferSide(const P2P_SESSION_CALLBACKS& cb) : xfer(mu, timers, cb) {}
    ~TransferSide() override { timers.stop(); }

    void on_link_ready_changed(p2p::PeerLink* link) override {
        std::lock_guard<std::mutex> lock(mu);
        xfer.on_link_ready_changed(link);
    }
    void on_peer_data(p2p::PeerLink* link, const std::uint8_t* data, std::size_t len) override {
        std::lock_guard<std::mutex> lock(mu);
        xfer.on_peer_data(link, data, len);
    }
    void on_link_closed(p2p::PeerLink* link) override {
        std::lock_guard<std::mutex> lock(mu);
        xfer.on_link_closed(link);
    }
    P2P_TRANSFER_STATS stats() {
        std::lock_guard<std::mutex> lock(mu);
        return xfer.stats();
    }
    // Starts fetching [0, size) of `rid` from the one holder `peer`, as the
    // server's answer would name it.
    void fetch_from(std::uint32_t peer, std::uint64_t rid, std::uint64_t size) {
        std::lock_guard<std::mutex> lock(mu);
        xfer.open_fetch({rid, 0, size});
        P2P_QUERY_ANSWER answer;
        answer.rid = rid;
        answer.peers.push_back({peer, 0x7f000001});
        xfer.on_query_answer(answer);
    }
    void set_links(p2p::PeerLinks* links) {
        std::lock_guard<std::mutex> lock(mu);
        xfer.set_links(links);
    }

    std::mutex mu;  // plays the session lock
    p2p::TimerQueue timers;
    p2p::RangeTransfer xfer;
};

// One fetch at a time per process: the handler has no context of its own.
struct FetchedBytes {
    static void reset(std::size_t size) {
        got.assign(size, '\0');
        done = false;
        failures = 0;
    }
    static std::int64_t on_received(const char* data, const P2P_DATA_DELIVERY* d) {
        if (data == nullptr) {
            failures++;
            return 0;
        }
        if (d->begin == 0 && d->length == 0) {
            done = true;
            return 0;
        }
        if (d->begin + d->length > got.size()) return 0;
        std::memcpy(got.data() + d->begin, data, d->length);
        return static_cast<std::int64_t>(d->length);
    }

    static inline std::string got;  // written under the fetching side's lock
    static inline std::atomic<bool> done{false};
    static inline std::atomic<int> failures{0};
};

}  // namespace p2p_test
