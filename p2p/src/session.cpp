/*
 * Ties the session server login, the peer transport and range transfer together. The constructor
 * builds the PeerManager, whose candidates go back out through send_relay, and then opens the
 * server channel. login sends a login and keeps one relogin timer job that repeats it every
 * P2P_RELOGIN_MS until an OK reply cancels it or the channel reports it is logged in. Query
 * answers and transport events reach transfer_ under the session lock, and transport events are
 * skipped once closing_ is set.
 */
#include "session.h"

#include "p2p_debug.h"

namespace p2p {

// The address is cut to 255 characters, and the transport's STUN server is the same host at
// P2P_STUN_PORT.
Session::Session(const std::string& ip, int port, const P2P_SESSION_CALLBACKS& callbacks)
    : ip_(ip.substr(0, 255)),
      port_(port),
      callbacks_(callbacks),
      transfer_(lock_, timers_, callbacks_) {
    PEER_MANAGER_CONFIG config;
    config.stun_ip = ip_;
    config.stun_port = P2P_STUN_PORT;
    config.send_relay = [this](std::uint32_t peer, const std::string& blob) {
        return send_relay(peer, blob);
    };
    peers_ = std::make_unique<PeerManager>(std::move(config), this);
    std::lock_guard<std::mutex> lock(lock_);
    transfer_.set_links(peers_.get());
    // The channel is opened last because its receiving thread may call on_relay at once, and
    // on_relay uses peers_ with no null check. If the socket cannot be made, channel_ stays null
    // and the first login schedules a retry.
    open_channel_locked();
}

Session::~Session() {
    std::unique_ptr<ServerChannel> channel;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // From here on, transport events and stop_rc do nothing and no new relogin job is posted.
        closing_ = true;
    }
    // The timer queue is stopped with no session lock held, because the relogin job takes that
    // lock.
    timers_.stop();
    {
        std::lock_guard<std::mutex> lock(lock_);
        // Both locks are taken, lock_ before channel_mu_, so neither modify_rc nor send_relay sees
        // the pointer while it is being moved.
        std::lock_guard<std::mutex> channel_lock(channel_mu_);
        channel = std::move(channel_);
    }
    // The channel is destroyed with no lock held, because its thread may be inside a handler that
    // is waiting for the session lock.
    channel.reset();  // logs out, joins the receiving thread
    // This comes after the channel, so on_relay can no longer hand a blob to a destroyed manager.
    peers_.reset();   // ends the manager's thread
}

// Runs on the manager's thread with channel_mu_ only, and returns -1 while no channel exists.
int Session::send_relay(std::uint32_t peer, const std::string& blob) {
    std::lock_guard<std::mutex> channel_lock(channel_mu_);
    if (channel_ == nullptr) return -1;
    return channel_->send_relay(peer, blob);
}

void Session::open_channel_locked() {
    // An open channel is kept. A failed open leaves channel_ null, and relogin tries again.
    if (channel_ != nullptr) return;
    std::unique_ptr<ServerChannel> channel = ServerChannel::open(ip_, port_, this);
    std::lock_guard<std::mutex> channel_lock(channel_mu_);
    channel_ = std::move(channel);
}

void Session::post_relogin_locked() {
    // At most one relogin job is pending, because a new one replaces the old, and none is posted
    // once closing.
    if (closing_) return;
    if (relogin_ != 0) timers_.cancel(relogin_);
    relogin_ = timers_.post(P2P_RELOGIN_MS, [this] { relogin(); });
}

void Session::login(std::uint32_t client_id) {
    std::lock_guard<std::mutex> lock(lock_);
    // The id is stored even without a channel so that relogin can reuse it. With 0, the channel's
    // own id is left as it is.
    client_id_ = client_id;
    if (channel_ == nullptr) {
        post_relogin_locked();
        return;
    }
    if (client_id != 0) channel_->set_client_id(client_id);
    // When already logged in, no login is sent and no relogin job is posted.
    if (channel_->logged_in()) return;
    channel_->login(client_id);
    // Until a reply comes, the login is sent anew every P2P_RELOGIN_MS.
    post_relogin_locked();
}

void Session::relogin() {
    std::lock_guard<std::mutex> lock(lock_);
    // This job has fired, so its id is cleared before a new one is posted.
    relogin_ = 0;
    open_channel_locked();
    // There is still no socket, so the open is tried again after P2P_RELOGIN_MS.
    if (channel_ == nullptr) {
        post_relogin_locked();
        return;
    }
    if (channel_->logged_in()) return;
    if (client_id_ != 0) channel_->set_client_id(client_id_);
    channel_->login(client_id_);
    post_relogin_locked();
}

void Session::report_login(std::uint16_t state, std::uint32_t client_id) {
    if (callbacks_.on_login != nullptr) callbacks_.on_login(state, client_id);
}

void Session::on_login_reply(std::uint16_t state, std::uint32_t client_id) {
    p2p_debug("OnLoginReply state = %d", state);
    {
        std::lock_guard<std::mutex> lock(lock_);
        // The reply's id replaces the stored one, so relogin and client_id use it from now on.
        client_id_ = client_id;
        // Only an OK reply stops the retries. A refusal leaves the relogin job in place to send
        // the login again.
        if (state == P2P_LOGIN_STATE_OK && relogin_ != 0) {
            timers_.cancel(relogin_);
            relogin_ = 0;
        }
    }
    report_login(state, client_id);
}

void Session::on_login_lapsed() {
    // The login handler is not told: a lapse is the server's silence, not its
    // refusal, and the proxy goes on recording and reporting the videos it
    // finishes meanwhile while the re-login is tried.
    std::lock_guard<std::mutex> lock(lock_);
    // The channel has already left the logged-in state, so the relogin job sends a login instead
    // of returning early.
    post_relogin_locked();
}

void Session::on_send_failed(std::uint16_t cmd, std::uint16_t seq) {
    p2p_debug("send failed: cmd = %u, seq = %u", static_cast<unsigned>(cmd),
              static_cast<unsigned>(seq));
}

void Session::on_relay(std::uint32_t from, const std::string& blob) {
    // A peer's candidate: the transport's thread takes it from here.
    peers_->post_relay(from, blob);
}

int Session::modify_rc(std::uint64_t rid, int add) {
    // Takes channel_mu_ only. Any nonzero add announces the resource, and 0 withdraws it.
    std::lock_guard<std::mutex> channel_lock(channel_mu_);
    if (channel_ == nullptr) return -1;
    return channel_->send_message(add ? P2P_MSG_RC_ADD : P2P_MSG_RC_REMOVE,
                                  [rid](P2pWriter& w) { w.raw64(rid); });
}

int Session::get_rc_data(std::uint64_t rid, const P2P_DATA_REQUEST& req) {
    // The copy's rid always follows the argument, whatever req carried.
    P2P_DATA_REQUEST r = req;
    r.rid = rid;
    std::lock_guard<std::mutex> lock(lock_);
    // Returns -1 without a logged-in channel or when the range is empty.
    if (channel_ == nullptr || !channel_->logged_in() || r.length == 0) return -1;
    // The first request for a rid opens its fetch record with this range and asks the server who
    // holds it, and the answer arrives through on_query_answer. Later requests go straight to the
    // existing record.
    if (!transfer_.has_fetch(rid)) {
        transfer_.open_fetch(r);
        channel_->send_message(P2P_MSG_RC_QUERY, [rid](P2pWriter& w) { w.raw64(rid); });
        return 0;
    }
    return transfer_.hand(r);
}

void Session::on_query_answer(const P2P_QUERY_ANSWER& answer) {
    std::lock_guard<std::mutex> lock(lock_);
    transfer_.on_query_answer(answer);
}

void Session::clear_rc(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(lock_);
    transfer_.clear(rid);
}

void Session::stop_rc(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(lock_);
    if (closing_) return;
    transfer_.stop(rid);
}

void Session::set_peer_links(PeerLinks* links) {
    std::lock_guard<std::mutex> lock(lock_);
    transfer_.set_links(links);
}

void Session::on_link_ready_changed(PeerLink* link) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!closing_) transfer_.on_link_ready_changed(link);
}

void Session::on_peer_data(PeerLink* link, const std::uint8_t* data, std::size_t len) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!closing_) transfer_.on_peer_data(link, data, len);
}

void Session::on_link_closed(PeerLink* link) {
    std::lock_guard<std::mutex> lock(lock_);
    if (!closing_) transfer_.on_link_closed(link);
}

std::uint32_t Session::client_id() {
    std::lock_guard<std::mutex> lock(lock_);
    return client_id_;
}

bool Session::logged_in() {
    std::lock_guard<std::mutex> lock(lock_);
    return channel_ != nullptr && channel_->logged_in();
}

std::vector<std::uint32_t> Session::peers_of(std::uint64_t rid) {
    std::lock_guard<std::mutex> lock(lock_);
    return transfer_.peers_of(rid);
}

P2P_TRANSFER_STATS Session::transfer_stats() {
    std::lock_guard<std::mutex> lock(lock_);
    return transfer_.stats();
}

}  // namespace p2p
