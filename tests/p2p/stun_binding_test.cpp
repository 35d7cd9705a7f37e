// The STUN port's binding with the STUN server, on plain numbers for time:
// when a request goes out, again, or anew, and when the next one is planned.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stun_binding.h"
#include "stun_message.h"

namespace {

using p2p::StunBinding;

// One step: at `t`, either poll (and see whether a request goes out, and
// whether it is the one in flight again) or hand in an answer.
struct Step {
    // poll calls b.poll(t); the two answer kinds call answered(t, mapped) with mapped true or
    // false.
    enum Kind { poll, answer_mapped, answer_failed } kind;
    std::uint64_t t;
    // again means the poll returned the very bytes last sent, that is, the request still in
    // flight.
    enum Sent { nothing, fresh, again } sent;  // for poll
    std::uint64_t next;                        // next_request() after the step
};

void run(const char* name, const std::vector<Step>& steps) {
    StunBinding b;
    // The first request is due at 1000, so the test cases' times are counted from there.
    b.plan(1000);
    std::string in_flight;
    for (std::size_t i = 0; i < steps.size(); i++) {
        const Step& s = steps[i];
        if (s.kind == Step::poll) {
            const std::string out = b.poll(s.t);
            Step::Sent sent = Step::nothing;
            // Any other non-empty output is a new request, even right after a give-up.
            if (!out.empty()) sent = out == in_flight ? Step::again : Step::fresh;
            EXPECT_EQ(sent, s.sent) << name << ", step " << i;
            if (!out.empty()) {
                p2p::STUN_MESSAGE m;
                ASSERT_EQ(p2p::stun_read(out.data(), out.size(), &m), 0) << name;
                EXPECT_EQ(m.type, p2p::STUN_BINDING_REQUEST) << name;
                // The binding must await the transaction of whatever it sent, fresh or resent.
                EXPECT_TRUE(b.awaits(m.transaction)) << name;
                in_flight = out;
            }
        } else {
            b.answered(s.t, s.kind == Step::answer_mapped);
            // After an answer nothing is in flight, so the next non-empty poll counts as fresh.
            in_flight.clear();
        }
        // next_request() is expected to read 0 while a request is in flight and the planned time
        // otherwise.
        EXPECT_EQ(b.next_request(), s.next) << name << ", step " << i;
    }
}

TEST(StunBinding, RequestsFollowTheirTimes) {
    using S = Step;
    // Resends come at 1250, 1500 and 1999, and at 2000 the request is given up; the next step's
    // 2050 means P2P_STUN_RETRY_MS is 50 here.
    run("resent while unanswered, then given up and retried",
        {{S::poll, 999, S::nothing, 1000},
         {S::poll, 1000, S::fresh, 0},
         {S::poll, 1249, S::nothing, 0},
         {S::poll, 1250, S::again, 0},
         {S::poll, 1500, S::again, 0},
         {S::poll, 1749, S::nothing, 0},
         {S::poll, 1999, S::again, 0},
         {S::poll, 2000, S::nothing, 2000 + p2p::P2P_STUN_RETRY_MS},
         {S::poll, 2049, S::nothing, 2050},
         {S::poll, 2050, S::fresh, 0}});
    // The 11020 in the later step means P2P_STUN_KEEPALIVE_MS is 10000.
    run("an answer with an address keeps the mapping alive",
        {{S::poll, 1000, S::fresh, 0},
         {S::answer_mapped, 1020, S::nothing, 1020 + p2p::P2P_STUN_KEEPALIVE_MS},
         {S::poll, 11019, S::nothing, 11020},
         {S::poll, 11020, S::fresh, 0}});
    run("an answer without one is retried soon",
        {{S::poll, 1000, S::fresh, 0},
         {S::answer_failed, 1020, S::nothing, 1020 + p2p::P2P_STUN_RETRY_MS},
         {S::poll, 1070, S::fresh, 0}});
    // An answer 1 ms inside the window still plans a keepalive, but an answer after the window
    // ends plans nothing, and a poll much later sends nothing.
    run("nothing more is planned once the window since the first request is over",
        {{S::poll, 1000, S::fresh, 0},
         {S::answer_mapped, 1000 + p2p::P2P_STUN_WINDOW_MS - 1, S::nothing,
          1000 + p2p::P2P_STUN_WINDOW_MS - 1 + p2p::P2P_STUN_KEEPALIVE_MS},
         {S::poll, 1000 + p2p::P2P_STUN_WINDOW_MS - 1 + p2p::P2P_STUN_KEEPALIVE_MS, S::fresh, 0},
         {S::answer_mapped, 1000 + p2p::P2P_STUN_WINDOW_MS + p2p::P2P_STUN_KEEPALIVE_MS, S::nothing,
          0},
         {S::poll, 1000 + 10 * p2p::P2P_STUN_WINDOW_MS, S::nothing, 0}});
}

TEST(StunBinding, OnlyTheRequestInFlightIsAwaited) {
    StunBinding b;
    // Nothing has been sent yet, so no transaction is awaited.
    EXPECT_FALSE(b.awaits(""));
    b.plan(5);
    const std::string first = b.poll(5);
    p2p::STUN_MESSAGE m;
    ASSERT_EQ(p2p::stun_read(first.data(), first.size(), &m), 0);
    EXPECT_TRUE(b.awaits(m.transaction));
    // A transaction of the right length that was never sent is not awaited.
    EXPECT_FALSE(b.awaits(std::string(16, '0')));
    b.answered(10, true);
    EXPECT_FALSE(b.awaits(m.transaction)) << "answered already";
    // Answering leaves the time of the first request as it was.
    EXPECT_EQ(b.first_request(), 5u);
}

}  // namespace
