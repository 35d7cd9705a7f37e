/*
 * A sliding-window limiter: admit drops entries older than the window, then refuses an id already
 * inside it or a full window, and otherwise records it.
 */
#include "withdraw_gate.h"

#include <algorithm>

bool WithdrawGate::admit(std::uint64_t id, std::uint64_t now_ms) {
    while (!recent_.empty() && now_ms - recent_.front().first >= RESOURCE_WITHDRAW_WINDOW_MS)
        recent_.pop_front();
    if (std::any_of(recent_.begin(), recent_.end(), [id](const auto& r) { return r.second == id; }))
        return false;
    if (recent_.size() >= RESOURCE_WITHDRAWALS_PER_WINDOW) return false;
    recent_.emplace_back(now_ms, id);
    return true;
}
