// The session behind the flat Session_ entry points (p2p_session.h).
//
// The session lock guards the server channel and the fetch table; it is held
// while the fetch table is consulted or changed and while the re-login
// message runs, and it is never held while the channel is destroyed (the
// channel's thread may be waiting for it) or while the login handler runs.
//
// Announcing and withdrawing resources (modify_rc) takes only channel_mu_, a
// leaf lock around the channel pointer: the resource list calls it while it
// holds its own lock, which the session's handlers take under the session
// lock, so taking the session lock there could deadlock.
//
// The peer transport (PeerManager) is made with the session, its STUN server
// the session server's address at port P2P_STUN_PORT. Relay blobs from the
// server channel go to it; the candidates it makes go out as relay messages
// through the channel (channel_mu_ only, on the manager's thread). Its events
// reach the session through PeerLinkEvents on the manager's thread, without
// the transport lock: a handler may take the session lock and then call the
// transport (lock order: session lock, then transport lock; peer_link.h).
//
// Range transfer: the fetch table and the serving of peers' requests live in
// transfer_ (range_transfer.h), always under the session lock. The session
// hands it the server's query answers and the transport's events (each takes
// the session lock, then calls transfer_; nothing is done once the session is
// closing). set_peer_links puts another transport under it (tests).
//
// Teardown order: closing_ is set (transport events do nothing from then on),
// the timer queue stops, the server channel is closed (no relay blob or query
// answer arrives after it), and the manager's thread ends. The fetch records
// go last with transfer_, which never calls the transport while destroyed.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "p2p_session.h"
#include "peer_link.h"
#include "peer_manager.h"
#include "range_transfer.h"
#include "server_channel.h"
#include "timer_queue.h"

namespace p2p {

class Session : public ServerChannelEvents, public PeerLinkEvents {
  public:
    Session(const std::string& ip, int port, const P2P_SESSION_CALLBACKS& callbacks);
    ~Session() override;

    void login(std::uint32_t client_id);
    int modify_rc(std::uint64_t rid, int add);
    int get_rc_data(std::uint64_t rid, const P2P_DATA_REQUEST& req);
    void clear_rc(std::uint64_t rid);
    void stop_rc(std::uint64_t rid);

    const std::string& server_ip() const { return ip_; }
    std::uint32_t client_id();
    bool logged_in();
    // The peer transport: links to peers by client id.
    PeerLinks* peer_links() { return peers_.get(); }
    PeerManager* peer_manager() { return peers_.get(); }
    // The holders the fetch record of `rid` knows (empty without a record).
    std::vector<std::uint32_t> peers_of(std::uint64_t rid);
    P2P_TRANSFER_STATS transfer_stats();

    // The peer transport range transfer talks over (null: none).
    void set_peer_links(PeerLinks* links);

    // ServerChannelEvents
    void on_login_reply(std::uint16_t state, std::uint32_t client_id) override;
    void on_relay(std::uint32_t from, const std::string& blob) override;
    void on_query_answer(const P2P_QUERY_ANSWER& answer) override;
    void on_send_failed(std::uint16_t cmd, std::uint16_t seq) override;
    void on_login_lapsed() override;

    // PeerLinkEvents: where range transfer hooks in.
    void on_link_ready_changed(PeerLink* link) override;
    void on_peer_data(PeerLink* link, const std::uint8_t* data, std::size_t len) override;
    void on_link_closed(PeerLink* link) override;

  private:
    // Sends a candidate blob to `peer` through the server's relay.
    int send_relay(std::uint32_t peer, const std::string& blob);
    void relogin();
    void post_relogin_locked();
    void open_channel_locked();
    void report_login(std::uint16_t state, std::uint32_t client_id);

    const std::string ip_;
    const int port_;
    const P2P_SESSION_CALLBACKS callbacks_;

    std::mutex lock_;  // the session lock: everything below
    std::uint32_t client_id_ = 0;
    std::mutex channel_mu_;  // also guards channel_ itself; taken after lock_
    std::unique_ptr<ServerChannel> channel_;
    TimerQueue::Id relogin_ = 0;
    bool closing_ = false;
    RangeTransfer transfer_;  // the fetch table and serving; uses timers_

    std::unique_ptr<PeerManager> peers_;  // the transport; ended by ~Session (see above)
    TimerQueue timers_;                   // last member: its jobs reach everything above
};

// The process's session (null without one), for the library's own tests.
std::shared_ptr<Session> session_current();

}  // namespace p2p
