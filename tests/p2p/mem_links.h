// An in-memory peer transport for range transfer tests: endpoints (one per
// client id) joined by a network that carries peer data messages on a thread
// of its own, with a seeded fault rule (loss, duplication, reordering).
//
// It keeps the transport's contract (p2p/src/peer_link.h): a link made by
// link_to() becomes ready shortly after, on the network's thread; events are
// called on that thread with no lock of the network held; the last
// release_user() closes a link (on_link_closed, then it is freed). A message
// for an endpoint arrives on its link to the sender, made when missing, as a
// peer's channel would be.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "peer_link.h"

namespace p2p_test {

struct MemFaults {
    double loss = 0;       // share of messages dropped
    double duplicate = 0;  // share of messages delivered twice
    double reorder = 0;    // share of messages held back behind the next one
    std::uint32_t seed = 1;
};

class MemNet;
class MemLinks;

class MemLink : public p2p::PeerLink {
  public:
    MemLink(MemLinks* owner, std::uint32_t peer) : owner_(owner), peer_(peer) {}
    std::uint32_t peer_id() const override { return peer_; }
    bool ready() const override { return ready_.load(); }
    int send_data(const std::uint8_t* data, std::size_t len) override;
    void add_user() override;
    void release_user() override;

    std::atomic<bool> ready_{false};
    std::atomic<int> users{0};

  private:
    MemLinks* owner_;
    std::uint32_t peer_;
};

// One client's side of the transport.
class MemLinks : public p2p::PeerLinks {
  public:
    MemLinks(MemNet* net, std::uint32_t id, p2p::PeerLinkEvents* events)
        : net_(net), id_(id), events_(events) {}
    p2p::PeerLink* link_to(std::uint32_t peer) override;

    std::uint32_t id() const { return id_; }
    // The live link to `peer` (null when none); for tests that steer one.
    MemLink* find(std::uint32_t peer);
    // Sets a link's readiness and reports the change, on the network's thread.
    void set_ready(std::uint32_t peer, bool ready);
    // Closes the link to `peer` as a replaced channel would be closed.
    void close(std::uint32_t peer);

  private:
    friend class MemLink;
    friend class MemNet;
    MemLink* link_locked(std::uint32_t peer, bool* made);
    void release(MemLink* link);

    MemNet* net_;
    std::uint32_t id_;
    p2p::PeerLinkEvents* events_;
    std::map<std::uint32_t, std::unique_ptr<MemLink>> links_;  // under the network's lock
};

class MemNet {
  public:
    explicit MemNet(MemFaults faults = {});
    ~MemNet();
    MemNet(const MemNet&) = delete;
    MemNet& operator=(const MemNet&) = delete;

    // An endpoint for client `id` whose events go to `events`.
    MemLinks* endpoint(std::uint32_t id, p2p::PeerLinkEvents* events);

    // Messages sent, dropped, duplicated and held back so far.
    std::uint64_t sent() const { return sent_.load(); }
    std::uint64_t dropped() const { return dropped_.load(); }
    std::uint64_t duplicated() const { return duplicated_.load(); }
    std::uint64_t reordered() const { return reordered_.load(); }
    // Whether nothing is waiting to be carried.
    bool idle();

  private:
    friend class MemLink;
    friend class MemLinks;
    struct Item {
        std::function<void()> job;  // an event, run as it is
        std::uint32_t from = 0, to = 0;
        std::string bytes;  // a message when job is empty
    };
    void post(std::function<void()> job);
    void send(std::uint32_t from, std::uint32_t to, const std::uint8_t* data, std::size_t len);
    void deliver(const Item& item);
    void run();

    MemFaults faults_;
    std::mutex mu_;  // everything below and every endpoint's link table
    std::condition_variable cv_;
    std::deque<Item> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::mt19937 rng_;
    std::map<std::uint32_t, std::unique_ptr<MemLinks>> endpoints_;
    std::atomic<std::uint64_t> sent_{0}, dropped_{0}, duplicated_{0}, reordered_{0};
    std::thread thread_;
};

}  // namespace p2p_test
