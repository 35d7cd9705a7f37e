// Inside the resource module: how often a peer's requests may withdraw ids
// from the session server.
//
// A peer asking for an id this machine does not serve makes it withdraw the
// id at the server: the server still names this machine as a holder (the file
// was deleted, or the list was lost since the id was announced). A peer asks
// for a range piece after piece, several at a time, and a hostile one may ask
// for any id at all; each withdrawal is a reliable message to the server. So
// within any RESOURCE_WITHDRAW_WINDOW_MS an id is withdrawn once, and at most
// RESOURCE_WITHDRAWALS_PER_WINDOW ids are; the rest are skipped (the peer
// gets nothing either way).
//
// Plain data: the caller holds res_lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>

constexpr std::uint64_t RESOURCE_WITHDRAW_WINDOW_MS = 60000;
constexpr std::size_t RESOURCE_WITHDRAWALS_PER_WINDOW = 16;

class WithdrawGate {
  public:
    // Whether `id` may be withdrawn at `now_ms`; counts it when so.
    bool admit(std::uint64_t id, std::uint64_t now_ms);

  private:
    std::deque<std::pair<std::uint64_t, std::uint64_t>> recent_;  // (time, id), oldest first
};
