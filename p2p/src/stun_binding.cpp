/*
 * Runs one binding transaction at a time. poll sends or resends it, answered or the give-up ends
 * it, and follow_up plans the next request only inside the window.
 */
#include "stun_binding.h"

#include "stun_message.h"

namespace p2p {

std::string StunBinding::poll(std::uint64_t now) {
    if (!request_id_.empty()) {
        // Timed from the first send. With the header's values, resends go at 250, 500 and 750 ms,
        // and at 1000 ms the give-up check wins.
        if (now - request_sent_ >= P2P_STUN_GIVEUP_MS) {
            request_.clear();
            request_id_.clear();
            follow_up(now, P2P_STUN_RETRY_MS);
            return {};
        }
        if (now < request_resend_) return {};
        request_resend_ = now + P2P_STUN_RESEND_MS;
        return request_;
    }
    if (next_request_ == 0 || now < next_request_) return {};
    STUN_MESSAGE m;
    m.type = STUN_BINDING_REQUEST;
    stun_new_transaction(&m);
    request_ = stun_write(m);
    request_id_ = m.transaction;
    request_sent_ = now;
    request_resend_ = now + P2P_STUN_RESEND_MS;
    next_request_ = 0;
    if (first_request_ == 0) first_request_ = now;
    return request_;
}

void StunBinding::answered(std::uint64_t now, bool mapped) {
    request_.clear();
    request_id_.clear();
    follow_up(now, mapped ? P2P_STUN_KEEPALIVE_MS : P2P_STUN_RETRY_MS);
}

void StunBinding::follow_up(std::uint64_t now, std::uint64_t delay) {
    // A result of 0 ends the planning for good, because poll reads 0 as nothing planned.
    next_request_ = now - first_request_ < P2P_STUN_WINDOW_MS ? now + delay : 0;
}

}  // namespace p2p
