// The peer transport between two clients over loopback, through the real
// stand-in session server (relay and STUN on its own 127.x.y.z address).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "acl_msg.h"
#include "p2p_clock.h"
#include "p2p_wire.h"
#include "peer_manager.h"
#include "peer_node.h"
#include "platform/clock.h"
#include "platform/udp.h"
#include "session.h"
#include "sessionsvr_process.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr auto kReadyWithin = 20s;
constexpr auto kReadyWithinLossy = 60s;

class Transport : public ::testing::Test {
  protected:
    void SetUp() override {
        acl_msg_open(log_.c_str(), "log");
        acl_debug_init("74:4");
    }
    void TearDown() override {
        platform::udp_test_faults_set({});
        acl_debug_end();
        acl_msg_close();
    }

    int log_count(const std::string& what) { return p2p_test::occurrences(log_, what); }
    std::string log() { return tarvo_test::read_file(log_); }

    // Both sides' channels to each other are ready.
    static bool both_ready(p2p_test::PeerNode& a, p2p_test::PeerNode& b,
                           std::chrono::milliseconds within) {
        return tarvo_test::wait_until(
            [&] { return a.manager().view(b.id()).ready && b.manager().view(a.id()).ready; },
            within);
    }

    // Logs both in and opens a link from `a` to `b` with one user; null
    // (with the failure noted) unless both sides get ready.
    p2p::PeerLink* linked(p2p_test::PeerNode& a, p2p_test::PeerNode& b,
                          const p2p_test::SessionServerProcess& svr) {
        if (!a.login(0, 10s) || !b.login(0, 10s)) {
            ADD_FAILURE() << "no login: " << svr.output();
            return nullptr;
        }
        p2p::PeerLink* link = a.manager().link_to(b.id());
        link->add_user();
        if (both_ready(a, b, kReadyWithin)) return link;
        ADD_FAILURE() << "not ready: " << log() << svr.output();
        return nullptr;
    }

    // Sends `bytes` on `link` until `to` has received them (a lossy network
    // may eat some), at most `within`.
    static bool deliver(p2p::PeerLink* link, const std::string& bytes, p2p_test::PeerNode& to,
                        std::chrono::milliseconds within) {
        return tarvo_test::wait_until(
            [&] {
                for (const auto& d : to.events().data())
                    if (d.bytes == bytes) return true;
                link->send_data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
                return false;
            },
            within);
    }

    tarvo_test::TempDir dir_;
    const std::string log_ = dir_.file("p2p.log");
};

// A peer that answers every request with a response for the same begin.
void answer_requests(p2p_test::PeerNode& node) {
    node.events().on_data = [](p2p::PeerLink* link, const std::string& bytes) {
        P2P_PEER_MESSAGE m;
        if (p2p_peer_message_decode(bytes.data(), bytes.size(), &m) != 0 ||
            m.kind != P2P_PEER_REQUEST)
            return;
        std::string answer = p2p_peer_response_encode(m.rid, m.begin, "piece");
        link->send_data(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
    };
}

TEST_F(Transport, LinksBecomeReadyAndCarryPeerDataBothWays) {
    p2p_test::SessionServerProcess svr(dir_.path());
    ASSERT_TRUE(svr.ok()) << svr.output();
    p2p_test::PeerNode a(svr.ip(), svr.port()), b(svr.ip(), svr.port());
    answer_requests(b);
    p2p::PeerLink* link = linked(a, b, svr);
    ASSERT_NE(link, nullptr);
    EXPECT_TRUE(link->ready());
    EXPECT_GE(a.events().ready_changes(b.id()), 1);
    EXPECT_GE(b.events().ready_changes(a.id()), 1);

    const std::string request = p2p_test::sample_request(42, 1000);
    ASSERT_TRUE(deliver(link, request, b, 5s)) << log();
    auto got = b.events().data();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front().peer, a.id()) << "handed over with the link it came on";
    // b answered on its own link: the response reaches a.
    const std::string response = p2p_peer_response_encode(42, 1000, "piece");
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        for (const auto& d : a.events().data())
            if (d.bytes == response && d.peer == b.id()) return true;
        return false;
    }));

    // The candidates went through the relay, and the debug lines tell it.
    EXPECT_GE(svr.count("relay", "to=" + std::to_string(b.id())), 1);
    EXPECT_GE(svr.count("stun-binding"), 2);
    EXPECT_GE(log_count("prepareaddress is  "), 2);
    EXPECT_GE(log_count("recv remote candidate is "), 2);
    EXPECT_GE(log_count("SwitchBestConnectionTo to "), 2);
    EXPECT_NE(log().find("  " + std::to_string(b.id()) + "\r\n"), std::string::npos)
        << "SwitchBestConnectionTo names the peer";

    // Left by its user, the link stays for the next one.
    link->release_user();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(a.manager().link_to(b.id()), link);
    EXPECT_TRUE(link->ready());
    EXPECT_EQ(a.events().closed(b.id()), 0);
}

// B fetched from A over the pair A opened, and is done; A is still fetching
// from B over the same pair. B's last user leaving must not take the pair
// from under A's fetch.
TEST_F(Transport, ThisSidesLastUserLeavingKeepsThePairForThePeersOwnFetch) {
    p2p_test::SessionServerProcess svr(dir_.path());
    ASSERT_TRUE(svr.ok()) << svr.output();
    p2p_test::PeerNode a(svr.ip(), svr.port()), b(svr.ip(), svr.port());
    answer_requests(b);
    p2p::PeerLink* link = linked(a, b, svr);
    ASSERT_NE(link, nullptr);

    p2p::PeerLink* back = b.manager().link_to(a.id());
    EXPECT_EQ(back, b.manager().view(a.id()).link) << "the channel A's candidates made";
    back->add_user();
    back->release_user();
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(b.manager().view(a.id()).exists);
    EXPECT_EQ(b.events().closed(a.id()), 0);
    EXPECT_TRUE(link->ready());
    // A's requests still reach B and B's answers still reach A.
    const std::string request = p2p_test::sample_request(7, 5000);
    ASSERT_TRUE(deliver(link, request, b, 5s)) << log();
    const std::string response = p2p_peer_response_encode(7, 5000, "piece");
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        for (const auto& d : a.events().data())
            if (d.bytes == response) return true;
        return false;
    }));
    link->release_user();
}

// The P2P clock runs with the real one, and jumps when a test adds to the
// offset; a guard puts the real clock back however the test ends.
std::atomic<std::uint64_t> g_jumped{0};
std::uint64_t jumping_clock() { return platform::monotonic_ms() + g_jumped.load(); }
struct JumpingClock {
    JumpingClock() { p2p_set_clock(jumping_clock); }
    ~JumpingClock() { p2p_set_clock(nullptr); }
};

// A link its users left closes P2P_LINGER_MS after its last use, though the
// peer still answers its checks; the peer's side, which only served, closes
// once it has heard nothing for P2P_UNREADABLE_MS. On the clock seam.
TEST_F(Transport, ALinkLeftByItsUsersClosesAfterTheLingerAndThePeersSideAfterTheSilence) {
    p2p_test::SessionServerProcess svr(dir_.path());
    ASSERT_TRUE(svr.ok()) << svr.output();
    {
        JumpingClock clock;
        p2p_test::PeerNode a(svr.ip(), svr.port()), b(svr.ip(), svr.port());
        p2p::PeerLink* link = linked(a, b, svr);
        ASSERT_NE(link, nullptr);
        ASSERT_TRUE(deliver(link, p2p_test::sample_request(8, 0), b, 5s));
        link->release_user();

        // Checks go on across the jumps, so neither side falls silent. The
        // real time counts as well: the jumps stop 2 s short of the linger,
        // and the waits between them take 1 s of that.
        g_jumped += p2p::P2P_LINGER_MS - 10000;
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(a.events().closed(b.id()), 0);
        g_jumped += 8000;
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(a.events().closed(b.id()), 0);
        EXPECT_TRUE(link->ready());
        g_jumped += 2500;
        EXPECT_TRUE(tarvo_test::wait_until([&] { return a.events().closed(b.id()) == 1; }));
        EXPECT_FALSE(a.manager().view(b.id()).exists);
        EXPECT_TRUE(b.manager().view(a.id()).exists) << "the peer's side waits for silence";

        g_jumped += p2p::P2P_UNREADABLE_MS;
        EXPECT_TRUE(tarvo_test::wait_until([&] { return b.events().closed(a.id()) == 1; }));
    }
    EXPECT_EQ(log_count("closing, left by its users"), 1) << log();
    EXPECT_EQ(log_count("closing, silent, nobody uses it"), 1) << log();
}

TEST_F(Transport, AMachineWithOnlyLoopbackConnectsThroughItsStunCandidate) {
    p2p_test::SessionServerProcess svr(dir_.path());
    ASSERT_TRUE(svr.ok()) << svr.output();
    auto only_loopback = [](std::vector<platform::NetAdapter>* out) {
        *out = {{"lo", 0x7f000001, true, true}};
        return 0;
    };
    p2p_test::PeerNode a(svr.ip(), svr.port(), only_loopback);
    p2p_test::PeerNode b(svr.ip(), svr.port(), only_loopback);
    ASSERT_TRUE(a.login(0, 10s));
    ASSERT_TRUE(b.login(0, 10s));
    p2p::PeerLink* link = a.manager().link_to(b.id());
    link->add_user();
    ASSERT_TRUE(both_ready(a, b, kReadyWithin)) << log() << svr.output();

    p2p::PEER_CHANNEL_VIEW v = a.manager().view(b.id());
    ASSERT_EQ(v.local_candidates.size(), 1u) << "no plain candidate";
    EXPECT_EQ(v.local_candidates[0].preference, p2p::P2P_PREF_STUN);
    EXPECT_EQ(platform::ipv4_text(v.local_candidates[0].addr.ip), "127.0.0.1")
        << "the address the STUN service saw";
    EXPECT_NE(v.best.find("(stun)"), std::string::npos) << v.best;
    EXPECT_TRUE(deliver(link, p2p_test::sample_request(1, 0), b, 5s));
}

TEST_F(Transport, ThirtyPercentLossOnEverySendStillMakesTheLinksReady) {
    const char* faults = "drop=30,dup=5,delay=10,delay_ms=40,seed=11";
    p2p_test::SessionServerProcess svr(dir_.path(), {{"TARVO_TEST_UDP_FAULTS", faults}});
    ASSERT_TRUE(svr.ok()) << svr.output();
    platform::UdpTestFaults f;
    ASSERT_EQ(platform::udp_test_faults_parse(faults, &f), 0);
    platform::udp_test_faults_set(f);
    const platform::UdpTestFaultCounts before = platform::udp_test_fault_counts();

    p2p_test::PeerNode a(svr.ip(), svr.port()), b(svr.ip(), svr.port());
    ASSERT_TRUE(a.login(0, 30s));
    ASSERT_TRUE(b.login(0, 30s));
    answer_requests(b);
    p2p::PeerLink* link = a.manager().link_to(b.id());
    link->add_user();
    ASSERT_TRUE(both_ready(a, b, kReadyWithinLossy)) << log() << svr.output();
    EXPECT_TRUE(deliver(link, p2p_test::sample_request(3, 0), b, 10s));

    const platform::UdpTestFaultCounts after = platform::udp_test_fault_counts();
    EXPECT_GT(after.dropped, before.dropped);
    EXPECT_GT(after.duplicated, before.duplicated);
    EXPECT_GT(after.delayed, before.delayed);
    // The server dropped its share too, and resent its relays for it. The
    // clients' own quick resends may have made the links ready before any of
    // the server's resends was due: relay more until one is.
    for (int i = 0; i < 40 && svr.count("resend") == 0; i++) {
        a.send_relay(b.id(), "not a candidate");
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(svr.wait_for("resend", "", 1, 5s)) << svr.output();
}

// The session itself: it makes the transport with the server's address and
// relays candidates through its own server channel.
TEST_F(Transport, TwoSessionsReachEachOtherThroughTheirTransports) {
    p2p_test::SessionServerProcess svr(dir_.path());
    ASSERT_TRUE(svr.ok()) << svr.output();
    p2p::Session a(svr.ip(), svr.port(), P2P_SESSION_CALLBACKS{});
    p2p::Session b(svr.ip(), svr.port(), P2P_SESSION_CALLBACKS{});
    a.login(0);
    b.login(0);
    // The channel counts as logged in a moment before the session has taken
    // the id the server gave: wait for both.
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] { return a.logged_in() && b.logged_in() && a.client_id() != 0 && b.client_id() != 0; },
        20s));
    p2p::PeerLink* link = a.peer_links()->link_to(b.client_id());
    link->add_user();
    EXPECT_TRUE(tarvo_test::wait_until(
        [&] { return link->ready() && b.peer_manager()->view(a.client_id()).ready; }, kReadyWithin))
        << log() << svr.output();
    EXPECT_GE(svr.count("stun-binding"), 1);
    link->release_user();
}

}  // namespace
