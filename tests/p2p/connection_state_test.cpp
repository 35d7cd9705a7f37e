// The state rules of one pair of addresses, on plain numbers for time.
#include <gtest/gtest.h>

#include "connection_state.h"

using p2p::P2P_WRITE_STATE;

namespace {

TEST(ConnectionState, ErrorAnswersTimeOutTheConnectionUnlessTheCodeIsRecoverable) {
    // Each code gets a fresh connection, made writable by an answer 20 ms after its check, then an
    // error answer to a second check. Codes 401, 420, 430 and 500 leave it writable; the others
    // time it out, and the returned flags say so.
    const std::pair<int, P2P_WRITE_STATE> table[] = {
        {401, P2P_WRITE_STATE::writable}, {420, P2P_WRITE_STATE::writable},
        {430, P2P_WRITE_STATE::writable}, {500, P2P_WRITE_STATE::writable},
        {400, P2P_WRITE_STATE::timeout},  {431, P2P_WRITE_STATE::timeout},
        {432, P2P_WRITE_STATE::timeout},  {433, P2P_WRITE_STATE::timeout},
        {600, P2P_WRITE_STATE::timeout},
    };
    for (const auto& [code, state] : table) {
        p2p::ConnectionState c(0);
        c.ping_sent(0, "a");
        ASSERT_EQ(c.answered(20, "a"), p2p::P2P_CONN_BECAME_WRITABLE);
        c.ping_sent(100, "b");
        unsigned flags = c.error_answered(120, "b", code);
        EXPECT_EQ(c.write_state(), state) << code;
        EXPECT_EQ(flags, state == P2P_WRITE_STATE::timeout ? p2p::P2P_CONN_TIMED_OUT : 0u) << code;
    }
    // An error answer to a check never sent changes nothing.
    p2p::ConnectionState c(0);
    // No check named "never" was sent, so the answer is ignored and the state stays init.
    EXPECT_EQ(c.error_answered(10, "never", 400), 0u);
    EXPECT_EQ(c.write_state(), P2P_WRITE_STATE::init);
}

TEST(ConnectionState, UnansweredChecksMakeAWritableConnectionUnreliableThenTimeOut) {
    p2p::ConnectionState c(0);
    c.ping_sent(0, "first");
    c.answered(40, "first");  // rtt 40 ms: ping time-out 100 ms
    // Twice the 40 ms round trip is 80, which is raised to the floor of 100.
    EXPECT_EQ(c.ping_timeout(), 100u);
    for (int i = 1; i <= 5; i++)
        c.ping_sent(1000 * static_cast<std::uint64_t>(i), std::to_string(i));
    // Five unanswered, the fifth long past its time-out, but the oldest only
    // 5,000 ms old: still writable.
    EXPECT_EQ(c.update(6000), 0u);
    // At 6,001 the oldest unanswered check, sent at 1,000, is more than 5,000 ms old.
    EXPECT_EQ(c.update(6001), p2p::P2P_CONN_BECAME_UNRELIABLE);
    EXPECT_EQ(c.write_state(), P2P_WRITE_STATE::unreliable);
    EXPECT_EQ(c.update(16000), 0u);
    // At 16,001 that oldest check is more than 15,000 ms old, and the connection times out.
    EXPECT_EQ(c.update(16001), p2p::P2P_CONN_TIMED_OUT);
    // Any answer brings it back.
    EXPECT_EQ(c.answered(16100, "5"), p2p::P2P_CONN_BECAME_WRITABLE);
    EXPECT_EQ(c.unanswered(), 0u);
}

TEST(ConnectionState, TheFifthCheckMustBeOlderThanThePingTimeOut) {
    p2p::ConnectionState c(0);
    c.ping_sent(0, "first");
    c.answered(1000, "first");  // rtt 1,000 ms: ping time-out 2,000 ms
    EXPECT_EQ(c.ping_timeout(), 2000u);
    for (int i = 0; i < 5; i++)
        c.ping_sent(2000 + 1000 * static_cast<std::uint64_t>(i), std::to_string(i));
    // Oldest 2000 (> 5,000 ms ago from 7,001), fifth 6000: 1,001 ms old, not
    // yet past 2,000.
    EXPECT_EQ(c.update(7001), 0u);
    // At 8,001 the fifth check, sent at 6,000, is 2,001 ms old, past its 2,000 ms time-out.
    EXPECT_EQ(c.update(8001), p2p::P2P_CONN_BECAME_UNRELIABLE);
}

TEST(ConnectionState, PingTimeOutIsTwiceTheRoundTripWithinItsBounds) {
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {10, 100}, {50, 100}, {700, 1400}, {1500, 3000}, {2500, 3000}};
    // Twice the round trip, held within 100 and 3,000: 10 and 50 give 100, 700 gives 1,400, and
    // 1,500 and 2,500 both give 3,000.
    for (const auto& [rtt, timeout] : table) {
        p2p::ConnectionState c(0);
        EXPECT_EQ(c.ping_timeout(), 3000u) << "no round trip known";
        c.ping_sent(0, "x");
        c.answered(rtt, "x");
        EXPECT_EQ(c.ping_timeout(), timeout) << rtt;
    }
}

TEST(ConnectionState, ThirtySecondsOfSilenceMakeItUnreadableOnce) {
    p2p::ConnectionState c(0);
    c.received(1000);
    EXPECT_TRUE(c.readable());
    EXPECT_EQ(c.update(30999), 0u);
    // The state turns unreadable 30,000 ms after the last datagram, received at 1,000. It is
    // reported once; a new datagram restarts the count.
    EXPECT_EQ(c.update(31000), p2p::P2P_CONN_BECAME_UNREADABLE);
    EXPECT_FALSE(c.readable());
    EXPECT_EQ(c.update(50000), 0u) << "told once";
    c.received(50001);
    EXPECT_TRUE(c.readable());
    EXPECT_EQ(c.update(80001), p2p::P2P_CONN_BECAME_UNREADABLE);
}

TEST(ConnectionState, APairNeverAnsweredTimesOut) {
    p2p::ConnectionState c(0);
    // A check every 200 ms, none answered. A pair that was never writable does not become
    // unreliable: it times out only once the first check is more than 15,000 ms old, and the
    // number of checks kept stays bounded.
    for (std::uint64_t t = 0; t <= 15000; t += 200) {
        c.ping_sent(t, std::to_string(t));
        EXPECT_EQ(c.update(t), 0u) << t;
    }
    EXPECT_EQ(c.update(15001), p2p::P2P_CONN_TIMED_OUT);
    EXPECT_LE(c.unanswered(), p2p::P2P_PINGS_KEPT);
}

}  // namespace
