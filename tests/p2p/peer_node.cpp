/*
 * A test client that wires a peer manager to a server channel and records what the transport
 * reports. RecordingEvents stores ready changes, data and closes under one mutex and wakes any
 * `wait`. PeerNode builds the manager first, with a relay that sends through the channel, then
 * opens the channel with itself as its event sink. Relayed blobs go back to the manager, and a
 * login reply releases `login`. The destructor drops the channel before the manager.
 */
#include "peer_node.h"

#include "p2p_wire.h"
#include "test_support.h"

namespace p2p_test {

void RecordingEvents::on_link_ready_changed(p2p::PeerLink* link) {
    std::lock_guard<std::mutex> lock(mu_);
    ready_.emplace_back(link->peer_id(), link->ready());
    cv_.notify_all();
}

void RecordingEvents::on_peer_data(p2p::PeerLink* link, const std::uint8_t* data, std::size_t len) {
    std::string bytes(reinterpret_cast<const char*>(data), len);
    // The `on_data` hook runs before the recorder's lock is taken, so a hook that answers the peer
    // does not hold `mu_` while it does.
    if (on_data) on_data(link, bytes);
    std::lock_guard<std::mutex> lock(mu_);
    data_.push_back({link->peer_id(), bytes});
    cv_.notify_all();
}

void RecordingEvents::on_link_closed(p2p::PeerLink* link) {
    std::lock_guard<std::mutex> lock(mu_);
    closed_.push_back(link->peer_id());
    cv_.notify_all();
}

std::vector<RecordingEvents::Data> RecordingEvents::data() {
    std::lock_guard<std::mutex> lock(mu_);
    return data_;
}

int RecordingEvents::ready_changes(std::uint32_t peer) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& r : ready_) n += r.first == peer;
    return n;
}

int RecordingEvents::closed(std::uint32_t peer) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (std::uint32_t p : closed_) n += p == peer;
    return n;
}

// `done` runs while `mu_` is held, so it must not call `data`, `ready_changes` or `closed`, which
// lock the same non-recursive mutex.
bool RecordingEvents::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        // The manager's state changes without a call here too: look again often.
        if (cv_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                        std::chrono::milliseconds(50))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return done();
    }
    return true;
}

PeerNode::PeerNode(const std::string& server_ip, int server_port,
                   std::function<int(std::vector<platform::NetAdapter>*)> adapters) {
    p2p::PEER_MANAGER_CONFIG config;
    config.stun_ip = server_ip;
    config.send_relay = [this](std::uint32_t peer, const std::string& blob) {
        // Until the constructor stores `channel_`, this returns -1, so early relays from the
        // manager fail rather than reach a missing channel.
        return send_relay(peer, blob);
    };
    config.adapters = std::move(adapters);
    manager_ = std::make_unique<p2p::PeerManager>(std::move(config), &events_);
    // The channel is opened without `channel_mu_` held. `manager_` already exists, so a relay
    // arriving before `channel_` is set still has a manager to go to.
    auto channel = p2p::ServerChannel::open(server_ip, server_port, this, 100);
    std::lock_guard<std::mutex> lock(channel_mu_);
    channel_ = std::move(channel);
}

int PeerNode::send_relay(std::uint32_t peer, const std::string& blob) {
    std::lock_guard<std::mutex> lock(channel_mu_);
    if (channel_ == nullptr) return -1;
    return channel_->send_relay(peer, blob);
}

PeerNode::~PeerNode() {
    std::unique_ptr<p2p::ServerChannel> channel;
    {
        std::lock_guard<std::mutex> lock(channel_mu_);
        // Moving the channel out under the lock makes any later `send_relay` see null and return
        // -1. Destroying it before `manager_` means no `on_relay` can reach a destroyed manager.
        channel = std::move(channel_);
    }
    channel.reset();
    manager_.reset();
}

bool PeerNode::login(std::uint32_t id, std::chrono::milliseconds timeout) {
    if (channel_ == nullptr) return false;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock<std::mutex> lock(login_mu_);
    // The login is resent every second until a reply comes (the session
    // itself does this every 6 s; a lossy test network needs it sooner).
    while (!logged_in_) {
        // An id of 0 keeps the channel's id, so the server assigns one.
        if (id != 0) channel_->set_client_id(id);
        channel_->login(id);
        login_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return logged_in_; });
        // The deadline is checked only after a full wait, so the call can overrun. For example,
        // with a 2500 ms timeout, logins go at 0, 1 and 2 s, and the call returns near 3 s.
        if (std::chrono::steady_clock::now() >= deadline) break;
    }
    return logged_in_;
}

void PeerNode::on_login_reply(std::uint16_t state, std::uint32_t) {
    std::lock_guard<std::mutex> lock(login_mu_);
    // A nonzero state still wakes `login`, which then sends the login again.
    if (state == 0) logged_in_ = true;
    login_cv_.notify_all();
}

void PeerNode::on_relay(std::uint32_t from, const std::string& blob) {
    manager_->post_relay(from, blob);
}

int occurrences(const std::string& path, const std::string& what) {
    std::string text = tarvo_test::read_file(path);
    int n = 0;
    // The search restarts one byte past each match, so overlapping matches count: "aa" occurs
    // twice in "aaa".
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
}

std::string sample_request(std::uint64_t rid, std::uint64_t begin) {
    return p2p_peer_request_encode(rid, begin, 1000);
}

}  // namespace p2p_test
