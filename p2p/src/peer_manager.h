// The peer manager: the peer transport of the P2P client. It keeps one
// channel (P2PSession, peer_channel.h) per remote peer, keyed by the peer's
// client id, finds a working pair of addresses to each peer, and hands the
// peer data messages that arrive to range transfer (PeerLinkEvents).
//
// Its own thread (started at creation, ended at destruction with "p2p
// manager thread exit") waits for the datagrams of every channel's ports,
// runs the channels' timers every P2P_MANAGER_TICK_MS (and sleeps until it is
// woken while there is no channel), handles the relay
// blobs posted to it, sends the candidates the channels make through the
// relay, and calls PeerLinkEvents. Everything it keeps is guarded by one lock
// (the transport lock of peer_link.h), which it never holds while it calls
// PeerLinkEvents or the relay.
//
// Receiving a candidate from peer P (a relay blob):
//   1. A blob that is not a candidate (candidate.h) is dropped, and so is a
//      candidate this side cannot use (p2p_candidate_fault: loopback
//      addresses only while the session server, the STUN server's address,
//      is on loopback itself), each with a debug line that says why.
//   2. When a channel to P exists and has accepted this generation, or none
//      yet (this side opened it and waits for the peer's first candidate),
//      the candidate is added to it.
//   3. A candidate of a generation that an earlier channel to P accepted
//      comes late, and is dropped.
//   4. Otherwise any channel to P is closed and a new one made for P with
//      this candidate. The new channel keeps the generation with which the
//      old one sent its own candidates (a new one is drawn when there was
//      none): the peer, which has accepted that generation already, then
//      adds the new candidates instead of replacing its channel in turn,
//      so two sides never replace each other's channels back and forth.
//
// Channels this side did not ask for: anyone the session server relays for
// can make this side open ports and check the addresses it names. A channel
// made by a peer's candidate and not (yet) asked for through link_to counts
// against two bounds: at most P2P_UNASKED_CHANNELS of them are open at once,
// and at most P2P_UNASKED_CHANNELS_PER_MINUTE are made (or replaced) in any
// minute (the configuration may set others). A candidate that would pass
// either is dropped with a debug line; the peer sends its candidates again
// for a while, so a real one gets in when there is room. Channels this side
// asks for are not bounded here: the fetches that ask are (range_transfer.h).
// Whatever the channels, a port is opened only while more than
// P2P_DESCRIPTOR_RESERVE descriptors are left under the process's limit, so
// that the proxy can still take browser connections.
//
// Lifetime of a channel (peer_link.h): from link_to() or from the first
// candidate of a peer, until it closes by the rules of peer_channel.h (left
// by its users for P2P_LINGER_MS, silent for P2P_UNREADABLE_MS) or is
// replaced. Closing
// removes it from the table at once (link_to() then makes a new one) and
// reports on_link_closed on the manager's thread, after the events queued
// for it before; the channel is freed after that call. Destroying the
// manager frees the channels left without events: the owner drops its
// links first.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "peer_channel.h"
#include "peer_link.h"
#include "platform/net_adapters.h"
#include "platform/poller.h"
#include "platform/socket.h"

namespace p2p {

constexpr std::uint64_t P2P_MANAGER_TICK_MS = 50;
constexpr int P2P_STUN_PORT = 8002;
constexpr std::size_t P2P_RETIRED_KEPT = 8;  // late generations remembered per peer
constexpr std::size_t P2P_UNASKED_CHANNELS = 32;
constexpr std::size_t P2P_UNASKED_CHANNELS_PER_MINUTE = 8;
constexpr long P2P_DESCRIPTOR_RESERVE = 256;

struct PEER_MANAGER_CONFIG {
    // The STUN server: the session server's address at P2P_STUN_PORT.
    std::string stun_ip;
    int stun_port = P2P_STUN_PORT;
    // Sends a blob to `peer` through the session server's relay (message
    // subtype 1). Called on the manager's thread without its lock.
    std::function<int(std::uint32_t peer, const std::string& blob)> send_relay;
    // Test seam: the adapter list (platform::net_adapters_list when empty).
    std::function<int(std::vector<platform::NetAdapter>*)> adapters;
    // The bounds on channels this side did not ask for (see above).
    std::size_t unasked_channels = P2P_UNASKED_CHANNELS;
    std::size_t unasked_channels_per_minute = P2P_UNASKED_CHANNELS_PER_MINUTE;
    // Test seam: how many more descriptors the process may open, or -1 when
    // that cannot be told (the process's limit and count when empty).
    std::function<long()> descriptors_left;
};

// What a test may ask about the channel to one peer.
struct PEER_CHANNEL_VIEW {
    bool exists = false;
    bool asked = false;
    bool ready = false;
    int users = 0;
    std::uint32_t local_generation = 0;
    bool has_remote_generation = false;
    std::uint32_t remote_generation = 0;
    std::vector<P2P_CANDIDATE> local_candidates;
    std::vector<P2P_CANDIDATE> remote_candidates;
    std::size_t connections = 0;
    std::string best;  // the best connection's text, "" without one
    PeerLink* link = nullptr;
};

class PeerManager : public PeerLinks, private ChannelHost {
  public:
    // Starts the thread. `events` must outlive the manager.
    PeerManager(PEER_MANAGER_CONFIG config, PeerLinkEvents* events);
    ~PeerManager() override;
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    // PeerLinks
    PeerLink* link_to(std::uint32_t peer_id) override;

    // A relay blob from `from`, handed over by the server channel's thread.
    void post_relay(std::uint32_t from, std::string blob);

    PEER_CHANNEL_VIEW view(std::uint32_t peer_id);
    std::size_t channel_count();
    // The UDP ports all channels hold open.
    std::size_t port_count();

  private:
    struct Event {
        enum Kind { ready, data, closed } kind;
        P2PSession* channel;
        std::string bytes;
    };
    struct PortOwner {
        P2PSession* channel;
        PeerPort* port;
    };

    // ChannelHost
    std::mutex& mutex() override { return mu_; }
    std::uint64_t now() override;
    std::vector<std::uint32_t> local_networks() override;
    const platform::UdpAddr* stun_server() override;
    void send_relay(std::uint32_t peer, std::string blob) override;
    bool port_allowed() override;
    void ready_changed(P2PSession* ch) override;
    void peer_data(P2PSession* ch, std::string bytes) override;
    void port_opened(P2PSession* ch, PeerPort* port) override;
    void port_closing(PeerPort* port) override;
    void close_channel(P2PSession* ch) override;

    void run();
    void wake();
    void handle_relay_locked(std::uint32_t from, const std::string& blob);
    // Whether a channel this side did not ask for may be made for `peer`
    // now (replacing one when `replacing`); counts it when so.
    bool unasked_room_locked(std::uint32_t peer, bool replacing);
    void read_port_locked(int fd);
    P2PSession* make_channel_locked(std::uint32_t peer, std::uint32_t local_generation);

    const PEER_MANAGER_CONFIG config_;
    PeerLinkEvents* const events_;
    bool has_stun_ = false;
    platform::UdpAddr stun_;
    platform::Poller poller_;
    platform::FdHandle wake_read_;
    platform::FdHandle wake_write_;
    std::atomic<bool> running_{true};

    std::mutex inbox_mu_;  // relay blobs posted, not yet handled
    std::vector<std::pair<std::uint32_t, std::string>> inbox_;

    std::mutex mu_;  // the transport lock: everything below
    std::map<std::uint32_t, std::unique_ptr<P2PSession>> channels_;
    std::vector<std::unique_ptr<P2PSession>> closed_;  // until on_link_closed is delivered
    std::unordered_map<int, PortOwner> ports_;
    std::vector<Event> pending_;
    std::vector<std::pair<std::uint32_t, std::string>> outbox_;
    std::uint64_t next_tick_ = 0;
    std::deque<std::uint64_t> unasked_made_;  // when unasked channels were made, last minute

    std::thread thread_;  // last: it uses everything above
};

}  // namespace p2p
