// P2PSession: the channel to one remote peer. It owns the local ports from
// which it checks (a plain port on each local network and a STUN port that
// learns the public address), the peer's candidates, one connection per pair
// of local port and remote candidate, and the best connection, over which
// peer data messages go.
//
// The rules this channel follows (the timing, preferences, choice and
// credentials are this system's own):
//
// Credentials: each channel draws a username and a password of
//   P2P_CREDENTIAL_SIZE characters ([a-z0-9], from the system's random
//   source) and puts them in every candidate it sends. A check carries
//   USERNAME = the remote candidate's username followed by this channel's
//   own, and PASSWORD = the remote candidate's password. A port answers a
//   check only when the username starts with its channel's username, goes on
//   with the peer's (anything but nothing, unless the peer's candidates came
//   with an empty username: another client may draw its credentials so), and
//   the password is its channel's password; otherwise 401 UNAUTHORIZED (432
//   MISSING USERNAME without a username, 420 UNKNOWN ATTRIBUTE with
//   comprehension-required attributes it does not know). The answer carries
//   MAPPED-ADDRESS, the address the check came from.
//
// Preferences: a plain port's candidates P2P_PREF_PLAIN, the STUN port's
//   P2P_PREF_STUN, a remote address learned from a valid check
//   (peer-reflexive) P2P_PREF_PEER_REFLEXIVE. A connection ranks by the sum
//   of its local port's and its remote candidate's preference.
//
// Checks: a connection that is not writable checks every
//   P2P_PING_FAST_MS (a timed-out one every P2P_PING_TIMEDOUT_MS, so a path
//   that opens later comes back); the best connection every
//   P2P_PING_BEST_MS; other writable connections every P2P_PING_SLOW_MS. A
//   check is never resent: the next check stands for it. A valid check that
//   arrives on a connection that is not writable makes it check at once,
//   which opens both routers' mappings together. A valid check from an
//   address that is not a known candidate adds that address as a
//   peer-reflexive candidate on the port it came to.
//
// STUN port: its binding with the STUN server follows stun_binding.h. A
//   mapped address that changes makes a new candidate.
//
// Best connection: the writable connection of the highest rank (the lower
//   round-trip time among equals). The current best stays while it is
//   writable unless another writable one ranks strictly higher. `ready` is
//   set while there is a best connection.
//
// Candidates: each local port's candidate goes to the peer through the
//   relay when the port's address is known; while the channel is not ready
//   all of them are sent again every P2P_CANDIDATE_RESEND_MS during its
//   first P2P_CANDIDATE_RESEND_FOR_MS (relayed blobs can be lost; a peer
//   ignores a candidate it has).
//
// Closing: a channel stays when its last user leaves, so that the next
//   fetch from the same peer (the store asks for a file's zones one after
//   the other) finds it ready instead of finding the peer anew through the
//   server's relay, and so that the peer's own fetches over the pair, which
//   this side cannot see, go on. It closes:
//   - when it is silent: its connections have received nothing for
//     P2P_UNREADABLE_MS (and it is that old). The peer has closed its side,
//     or cannot be reached any more. Users or not: a user learns it through
//     on_link_closed and connects anew, which sends new candidates, so the
//     two sides start over instead of keeping a pair that died;
//   - when it has had users, has none, and no peer data message has gone
//     either way for P2P_LINGER_MS. A channel the peer opened (it never had
//     users here) waits for silence instead, which comes P2P_UNREADABLE_MS
//     after the peer's side has closed: the side that fetched closes first,
//     so it never reuses a pair that the other side has already dropped;
//   - when it is replaced (a new generation of the peer's candidates).
//
// A channel keeps at most P2P_REMOTE_CANDIDATES_MAX remote candidates
// (learned ones included); later ones are dropped, so a peer cannot make it
// check an unbounded number of addresses. A port is opened only while the
// host allows one more (ChannelHost::port_allowed); a channel without ports
// never gets ready and closes as silent.
//
// Peer data messages (first byte P2P_PEER_DATA_TYPE) are taken only from
// the remote address of one of the port's connections.
//
// Threads: everything but ready() and peer_id() runs with the manager's lock
// held (ChannelHost::mutex()); the PeerLink calls take it themselves.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "candidate.h"
#include "connection_state.h"
#include "peer_link.h"
#include "platform/udp.h"
#include "stun_binding.h"
#include "stun_message.h"

namespace p2p {

constexpr std::size_t P2P_CREDENTIAL_SIZE = 16;
constexpr std::uint32_t P2P_PREF_PLAIN = 100;
constexpr std::uint32_t P2P_PREF_STUN = 50;
constexpr std::uint32_t P2P_PREF_PEER_REFLEXIVE = 40;

constexpr std::uint64_t P2P_PING_FAST_MS = 200;
constexpr std::uint64_t P2P_PING_BEST_MS = 500;
constexpr std::uint64_t P2P_PING_SLOW_MS = 2500;
constexpr std::uint64_t P2P_PING_TIMEDOUT_MS = 5000;

constexpr std::size_t P2P_REMOTE_CANDIDATES_MAX = 16;
constexpr std::uint64_t P2P_CANDIDATE_RESEND_MS = 5000;
constexpr std::uint64_t P2P_CANDIDATE_RESEND_FOR_MS = 60000;
constexpr std::uint64_t P2P_LINGER_MS = 30000;  // a channel left by its users stays this long

// A UDP port of the channel.
struct PeerPort {
    enum Kind { plain, stun };

    Kind kind = plain;
    platform::UdpSocket sock;
    std::uint32_t preference = 0;
    bool address_known = false;
    platform::UdpAddr address;  // its candidate's address

    StunBinding binding;  // the STUN port's, with the STUN server

    const char* kind_name() const { return kind == plain ? "plain" : "stun"; }
};

// A pair of a local port and a remote candidate.
struct CandidatePair {
    CandidatePair(PeerPort* p, const P2P_CANDIDATE& r, std::uint64_t now)
        : port(p), remote(r), state(now) {}

    PeerPort* port;
    P2P_CANDIDATE remote;
    ConnectionState state;
    std::uint64_t next_ping = 0;

    std::uint32_t rank() const { return port->preference + remote.preference; }
    // "local->remote" for the log.
    std::string text() const;
};

class P2PSession;

// What a channel needs from the manager that owns it.
class ChannelHost {
  public:
    virtual ~ChannelHost() = default;
    virtual std::mutex& mutex() = 0;
    virtual std::uint64_t now() = 0;
    // The addresses of the machine's local networks.
    virtual std::vector<std::uint32_t> local_networks() = 0;
    // The STUN server, or null when there is none.
    virtual const platform::UdpAddr* stun_server() = 0;
    // Queues a blob for the relay to `peer` (sent once the lock is left).
    virtual void send_relay(std::uint32_t peer, std::string blob) = 0;
    // Queue the events for PeerLinkEvents (delivered once the lock is left).
    virtual void ready_changed(P2PSession* ch) = 0;
    virtual void peer_data(P2PSession* ch, std::string bytes) = 0;
    // Whether one more port may be opened: the process keeps descriptors in
    // reserve for everything but the peer transport.
    virtual bool port_allowed() = 0;
    // The manager waits for datagrams on the port from now on / no longer.
    virtual void port_opened(P2PSession* ch, PeerPort* port) = 0;
    virtual void port_closing(PeerPort* port) = 0;
    // Closes the channel (it is replaced, or its time has come: see Closing).
    virtual void close_channel(P2PSession* ch) = 0;
};

class P2PSession : public PeerLink {
  public:
    // A channel to `peer` that sends its candidates with `local_generation`.
    P2PSession(ChannelHost& host, std::uint32_t peer, std::uint32_t local_generation);
    ~P2PSession() override;

    // PeerLink
    std::uint32_t peer_id() const override { return peer_; }
    bool ready() const override { return ready_.load(); }
    int send_data(const std::uint8_t* data, std::size_t len) override;
    bool round_trip(std::uint64_t* ms) const override;
    void add_user() override;
    void release_user() override;

    // With the host's lock held, from here on.

    // Opens the ports and sends the candidates known at once.
    void start();
    bool started() const { return started_; }
    // Cancels everything, closes the connections and ports.
    void close();
    bool closing() const { return closing_; }

    // Whether this side asked for the channel (PeerLinks::link_to) rather
    // than only the peer's candidates making it.
    bool asked() const { return asked_; }
    void mark_asked() { asked_ = true; }

    std::uint32_t local_generation() const { return local_generation_; }
    // The generation of the peer's candidates accepted (none for a channel
    // this side opened until the first candidate arrives).
    bool has_remote_generation() const { return has_remote_generation_; }
    std::uint32_t remote_generation() const { return remote_generation_; }
    void accept_generation(std::uint32_t g);
    // Generations of the peer that channels before this one accepted: their
    // candidates come late and are dropped.
    const std::vector<std::uint32_t>& retired() const { return retired_; }
    void set_retired(std::vector<std::uint32_t> r) { retired_ = std::move(r); }
    bool is_retired(std::uint32_t g) const;

    void add_remote_candidate(const P2P_CANDIDATE& c);
    // One datagram that arrived on `port` from `from`.
    void on_datagram(PeerPort* port, const std::uint8_t* data, std::size_t len,
                     const platform::UdpAddr& from);
    // Checks, state updates, the STUN port's requests, the best connection.
    void tick();

    int users() const { return users_; }
    const std::vector<std::unique_ptr<PeerPort>>& ports() const { return ports_; }
    const std::vector<P2P_CANDIDATE>& remote_candidates() const { return remote_; }
    const std::vector<P2P_CANDIDATE>& local_candidates() const { return local_; }
    const std::vector<std::unique_ptr<CandidatePair>>& connections() const { return conns_; }
    const CandidatePair* best() const { return best_; }
    const std::string& username() const { return username_; }
    const std::string& password() const { return password_; }

  private:
    void open_port(PeerPort::Kind kind, std::uint32_t ip);
    void prepare_candidate(PeerPort* port);
    void connect(PeerPort* port, const P2P_CANDIDATE& remote);
    CandidatePair* find_connection(const PeerPort* port, const platform::UdpAddr& remote);
    void ping(CandidatePair* c, std::uint64_t now);
    void answer_check(PeerPort* port, const STUN_MESSAGE& m, const platform::UdpAddr& from);
    void send_error(PeerPort* port, const STUN_MESSAGE& m, const platform::UdpAddr& to, int code);
    void on_answer(PeerPort* port, const STUN_MESSAGE& m, const platform::UdpAddr& from);
    void stun_tick(PeerPort* port, std::uint64_t now);
    void note(CandidatePair* c, unsigned flags);
    void choose_best();
    // Whether it is time to close (see Closing above), and why, for the log.
    const char* closing_reason(std::uint64_t now) const;

    ChannelHost& host_;
    const std::uint32_t peer_;
    const std::uint32_t local_generation_;
    std::atomic<bool> ready_{false};

    std::string username_;
    std::string password_;
    bool has_remote_generation_ = false;
    std::uint32_t remote_generation_ = 0;
    std::vector<std::uint32_t> retired_;
    std::vector<std::unique_ptr<PeerPort>> ports_;
    std::vector<P2P_CANDIDATE> local_;
    std::vector<P2P_CANDIDATE> remote_;
    std::vector<std::unique_ptr<CandidatePair>> conns_;
    CandidatePair* best_ = nullptr;
    int users_ = 0;
    bool had_users_ = false;
    bool asked_ = false;
    std::uint64_t last_used_ = 0;  // the last data message either way, or the last user leaving
    bool started_ = false;
    bool closing_ = false;
    std::uint64_t created_;
    std::uint64_t next_announce_ = 0;
};

}  // namespace p2p
