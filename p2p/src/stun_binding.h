// The STUN port's binding with the STUN server (the session server's address,
// port P2P_STUN_PORT): how the port learns its public address and keeps the
// router's mapping open.
//
// A binding request goes out when one is planned and due; it is sent again
// every P2P_STUN_RESEND_MS while unanswered, and counts as failed after
// P2P_STUN_GIVEUP_MS. After a failure (no answer, an error answer, or an
// answer without a mapped address) the next request is planned
// P2P_STUN_RETRY_MS later; after an answer with one, P2P_STUN_KEEPALIVE_MS
// later (keep-alive). Either is planned only while less than
// P2P_STUN_WINDOW_MS have passed since the first request.
//
// The record is plain data on the manager's thread: the channel sends what
// poll() gives to the server, and hands it the server's answers.
#pragma once

#include <cstdint>
#include <string>

namespace p2p {

constexpr std::uint64_t P2P_STUN_RESEND_MS = 250;
constexpr std::uint64_t P2P_STUN_GIVEUP_MS = 1000;
constexpr std::uint64_t P2P_STUN_RETRY_MS = 50;
constexpr std::uint64_t P2P_STUN_KEEPALIVE_MS = 10000;
constexpr std::uint64_t P2P_STUN_WINDOW_MS = 50000;

class StunBinding {
  public:
    // Plans the first request for `at`.
    void plan(std::uint64_t at) { next_request_ = at; }

    // The bytes to send to the server at `now`: a new request, or the one in
    // flight again; "" when nothing is due.
    std::string poll(std::uint64_t now);

    // Whether `transaction` is the request in flight's.
    bool awaits(const std::string& transaction) const {
        return !request_id_.empty() && transaction == request_id_;
    }
    // The request in flight was answered at `now`: `mapped` when the answer
    // is a binding response with a mapped address.
    void answered(std::uint64_t now, bool mapped);

    // When the first request went out (0: none yet).
    std::uint64_t first_request() const { return first_request_; }
    // When the next one goes out (0: none planned, or one is in flight).
    std::uint64_t next_request() const { return next_request_; }

  private:
    void follow_up(std::uint64_t now, std::uint64_t delay);

    std::uint64_t first_request_ = 0;
    std::uint64_t next_request_ = 0;
    std::string request_;  // the request in flight ("" none)
    std::string request_id_;
    std::uint64_t request_sent_ = 0;
    std::uint64_t request_resend_ = 0;
};

}  // namespace p2p
