/*
 * Applies the write and read rules of one connection. ping_sent records each check, answered and
 * error_answered take the answers, and update applies the time rules on each tick. Every entry
 * point returns flag bits for what changed. All time comes from the `now` arguments, and ages are
 * clamped to 0 wherever `now` lies before a stored time.
 */
#include "connection_state.h"

#include <algorithm>

namespace p2p {

const char* p2p_write_state_name(P2P_WRITE_STATE s) {
    switch (s) {
        case P2P_WRITE_STATE::init:
            return "init";
        case P2P_WRITE_STATE::writable:
            return "writable";
        case P2P_WRITE_STATE::unreliable:
            return "unreliable";
        case P2P_WRITE_STATE::timeout:
            return "timeout";
    }
    // Reached only for a value outside the enumerators, such as one cast from an integer.
    return "?";
}

std::uint64_t ConnectionState::ping_timeout() const {
    if (!rtt_known_) return P2P_PING_TIMEOUT_MAX_MS;
    // With an rtt of 30 ms the time-out is 100 (the minimum), with 800 it is 1600, and with 2000
    // it is 3000.
    return std::clamp<std::uint64_t>(2 * rtt_, P2P_PING_TIMEOUT_MIN_MS, P2P_PING_TIMEOUT_MAX_MS);
}

void ConnectionState::ping_sent(std::uint64_t now, const std::string& id) {
    // Erasing at index P2P_UNRELIABLE_PINGS drops the sixth-oldest check. Indices 0 and 4, which
    // update reads, stay the oldest and the fifth. Once 64 are kept, each new check removes one
    // entry, so the size stays at 64.
    if (pings_.size() >= P2P_PINGS_KEPT) pings_.erase(pings_.begin() + P2P_UNRELIABLE_PINGS);
    pings_.push_back({id, now});
}

bool ConnectionState::has_ping(const std::string& id) const {
    return std::any_of(pings_.begin(), pings_.end(), [&](const Ping& p) { return p.id == id; });
}

unsigned ConnectionState::answered(std::uint64_t now, const std::string& id) {
    auto it = std::find_if(pings_.begin(), pings_.end(), [&](const Ping& p) { return p.id == id; });
    if (it == pings_.end()) return 0;
    std::uint64_t sample = now >= it->sent ? now - it->sent : 0;
    // Smoothing example: a known rtt of 100 and a sample of 200 give (300 + 200) / 4 = 125.
    rtt_ = rtt_known_ ? (3 * rtt_ + sample) / 4 : sample;
    rtt_known_ = true;
    // Every older check counts as answered, so the unreliable and timeout rules start again from
    // an empty list.
    pings_.clear();
    received(now);
    if (write_ == P2P_WRITE_STATE::writable) return 0;
    write_ = P2P_WRITE_STATE::writable;
    return P2P_CONN_BECAME_WRITABLE;
}

unsigned ConnectionState::error_answered(std::uint64_t now, const std::string& id, int code) {
    // An answer to a check that is not listed (already cleared by a success) changes nothing, not
    // even the read time.
    if (!has_ping(id)) return 0;
    received(now);
    // These tell of credentials or a server in passing trouble: the next
    // check may well pass, so the connection stays as it is.
    if (code == 401 || code == 420 || code == 430 || code == 500) return 0;
    // The flag is returned only on the transition, so repeated errors are reported once.
    if (write_ == P2P_WRITE_STATE::timeout) return 0;
    write_ = P2P_WRITE_STATE::timeout;
    return P2P_CONN_TIMED_OUT;
}

void ConnectionState::received(std::uint64_t now) {
    // max keeps an older `now` from moving the last-received time back.
    last_received_ = std::max(last_received_, now);
    readable_ = true;
    unreadable_ = false;
}

unsigned ConnectionState::update(std::uint64_t now) {
    unsigned flags = 0;
    // unreadable_ makes this flag fire once per silence, until received() clears it.
    if (!unreadable_ && now - std::min(now, last_received_) >= P2P_UNREADABLE_MS) {
        unreadable_ = true;
        readable_ = false;
        flags |= P2P_CONN_BECAME_UNREADABLE;
    }
    auto age = [now](const Ping& p) { return now - std::min(now, p.sent); };
    // Index P2P_UNRELIABLE_PINGS - 1 is the fifth-oldest check. For example, with an rtt of 100
    // the ping time-out is 200: five checks unanswered, the fifth sent 250 ms ago and the oldest 6
    // s ago, turn writable into unreliable.
    if (write_ == P2P_WRITE_STATE::writable && pings_.size() >= P2P_UNRELIABLE_PINGS &&
        age(pings_[P2P_UNRELIABLE_PINGS - 1]) > ping_timeout() &&
        age(pings_.front()) > P2P_UNRELIABLE_MS) {
        write_ = P2P_WRITE_STATE::unreliable;
        flags |= P2P_CONN_BECAME_UNRELIABLE;
    }
    // This runs after the unreliable rule in the same call, so one update can return both flags.
    if ((write_ == P2P_WRITE_STATE::unreliable || write_ == P2P_WRITE_STATE::init) &&
        !pings_.empty() && age(pings_.front()) > P2P_TIMEOUT_MS) {
        write_ = P2P_WRITE_STATE::timeout;
        flags |= P2P_CONN_TIMED_OUT;
    }
    return flags;
}

}  // namespace p2p
