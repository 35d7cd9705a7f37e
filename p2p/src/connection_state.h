// The state of one connection (a pair of a local port and a remote
// candidate), kept apart from sockets so that its rules run on any clock.
//
// Writing (whether this side's checks are answered):
//   init        no answer yet
//   writable    answered; the connection works
//   unreliable  was writable, but at least P2P_UNRELIABLE_PINGS checks are
//               unanswered, the fifth of them (from the oldest) was sent more
//               than the ping time-out ago and the oldest more than
//               P2P_UNRELIABLE_MS ago
//   timeout     unreliable, or still init, with its oldest unanswered check
//               sent more than P2P_TIMEOUT_MS ago; also at once after an
//               error answer other than 401, 420, 430 and 500
// Any success answer makes the connection writable again and clears the
// unanswered list (every check before it counts as answered). The ping
// time-out is twice the round-trip time, within [P2P_PING_TIMEOUT_MIN_MS,
// P2P_PING_TIMEOUT_MAX_MS], and P2P_PING_TIMEOUT_MAX_MS while no round-trip
// time is known. The round-trip time is smoothed: the first answer sets it,
// each later one moves it a quarter of the way to its own.
//
// Reading: the connection becomes unreadable, once, when nothing has been
// received on it for P2P_UNREADABLE_MS (counted from its creation until the
// first datagram); anything received makes it readable again.
//
// An init connection that is never answered times out like an unreliable one:
// a pair that does not get through within P2P_TIMEOUT_MS stops counting.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace p2p {

constexpr std::uint64_t P2P_UNREADABLE_MS = 30000;
constexpr std::uint64_t P2P_PING_TIMEOUT_MIN_MS = 100;
constexpr std::uint64_t P2P_PING_TIMEOUT_MAX_MS = 3000;
constexpr std::size_t P2P_UNRELIABLE_PINGS = 5;
constexpr std::uint64_t P2P_UNRELIABLE_MS = 5000;
constexpr std::uint64_t P2P_TIMEOUT_MS = 15000;
// Unanswered checks kept; past it the ones after the fifth are forgotten
// first, which keeps the oldest and the fifth the rules look at.
constexpr std::size_t P2P_PINGS_KEPT = 64;

enum class P2P_WRITE_STATE { init, writable, unreliable, timeout };

// What an update or an answer changed, for the channel to act on.
enum : unsigned {
    P2P_CONN_BECAME_WRITABLE = 1,
    P2P_CONN_BECAME_UNREADABLE = 2,
    P2P_CONN_BECAME_UNRELIABLE = 4,
    P2P_CONN_TIMED_OUT = 8,
};

const char* p2p_write_state_name(P2P_WRITE_STATE s);

class ConnectionState {
  public:
    explicit ConnectionState(std::uint64_t now) : last_received_(now) {}

    P2P_WRITE_STATE write_state() const { return write_; }
    bool writable() const { return write_ == P2P_WRITE_STATE::writable; }
    // Something was received within the last P2P_UNREADABLE_MS.
    bool readable() const { return readable_; }
    // The silence rule fired and nothing came since.
    bool unreadable() const { return unreadable_; }
    bool rtt_known() const { return rtt_known_; }
    std::uint64_t rtt() const { return rtt_; }
    std::uint64_t ping_timeout() const;
    std::size_t unanswered() const { return pings_.size(); }

    // A check went out with transaction `id`.
    void ping_sent(std::uint64_t now, const std::string& id);
    // Whether `id` is one of the unanswered checks.
    bool has_ping(const std::string& id) const;
    // A success answer to check `id` (which must be unanswered): flags.
    unsigned answered(std::uint64_t now, const std::string& id);
    // An error answer with `code` to check `id`: flags.
    unsigned error_answered(std::uint64_t now, const std::string& id, int code);
    // Something came from the remote side on this pair.
    void received(std::uint64_t now);
    // The rules in the order of the header: flags.
    unsigned update(std::uint64_t now);

  private:
    struct Ping {
        std::string id;
        std::uint64_t sent;
    };

    P2P_WRITE_STATE write_ = P2P_WRITE_STATE::init;
    bool readable_ = false;
    bool unreadable_ = false;
    std::uint64_t last_received_;
    bool rtt_known_ = false;
    std::uint64_t rtt_ = 0;
    std::deque<Ping> pings_;  // oldest first
};

}  // namespace p2p
