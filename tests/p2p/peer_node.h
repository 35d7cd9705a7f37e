// One P2P client for transport tests: a server channel logged in at the
// stand-in session server and a peer manager whose relay is that channel, as
// the session wires them, with a recorder of everything the transport
// reports instead of range transfer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "peer_link.h"
#include "peer_manager.h"
#include "server_channel.h"

namespace p2p_test {

// What PeerLinkEvents reported, in order, for tests to wait on. `on_data`,
// when set, runs on the manager's thread for each peer data message (a peer
// that answers requests).
class RecordingEvents : public p2p::PeerLinkEvents {
  public:
    struct Data {
        std::uint32_t peer;
        std::string bytes;
    };

    void on_link_ready_changed(p2p::PeerLink* link) override;
    void on_peer_data(p2p::PeerLink* link, const std::uint8_t* data, std::size_t len) override;
    void on_link_closed(p2p::PeerLink* link) override;

    std::function<void(p2p::PeerLink*, const std::string&)> on_data;

    std::vector<Data> data();
    int ready_changes(std::uint32_t peer);
    int closed(std::uint32_t peer);
    // Waits until `done` (asked under the recorder's lock) holds.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout);

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Data> data_;
    std::vector<std::pair<std::uint32_t, bool>> ready_;
    std::vector<std::uint32_t> closed_;
};

class PeerNode : public p2p::ServerChannelEvents {
  public:
    // `adapters` replaces the adapter list when set.
    PeerNode(const std::string& server_ip, int server_port,
             std::function<int(std::vector<platform::NetAdapter>*)> adapters = nullptr);
    ~PeerNode() override;

    // Logs in with `id` (0: the server assigns one) and waits for the reply.
    bool login(std::uint32_t id, std::chrono::milliseconds timeout);
    std::uint32_t id() const { return channel_ != nullptr ? channel_->client_id() : 0; }

    p2p::PeerManager& manager() { return *manager_; }
    RecordingEvents& events() { return events_; }
    // Sends `blob` to `peer` through the server's relay, as the manager does.
    int send_relay(std::uint32_t peer, const std::string& blob);

    // ServerChannelEvents
    void on_login_reply(std::uint16_t state, std::uint32_t client_id) override;
    void on_relay(std::uint32_t from, const std::string& blob) override;
    void on_query_answer(const P2P_QUERY_ANSWER&) override {}
    void on_send_failed(std::uint16_t, std::uint16_t) override {}
    void on_login_lapsed() override {}

  private:
    RecordingEvents events_;
    std::mutex channel_mu_;
    std::unique_ptr<p2p::PeerManager> manager_;    // destroyed after the channel
    std::unique_ptr<p2p::ServerChannel> channel_;  // destroyed first: no relay after it
    std::mutex login_mu_;
    std::condition_variable login_cv_;
    bool logged_in_ = false;
};

// How often `what` occurs in the file at `path` (a log).
int occurrences(const std::string& path, const std::string& what);

// A request message as range transfer sends it, for a transport to carry.
std::string sample_request(std::uint64_t rid, std::uint64_t begin);

}  // namespace p2p_test
