// The peer transport between two clients over loopback, through the real
// stand-in session server (relay and STUN on its own 127.x.y.z address).
#include <gtest/gtest.h>

#include "acl_msg.h"
#include "p2p_wire.h"
#include "peer_manager.h"
#include "peer_node.h"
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
    ASSERT_TRUE(a.login(0, 10s));
    ASSERT_TRUE(b.login(0, 10s));
    answer_requests(b);

    p2p::PeerLink* link = a.manager().link_to(b.id());
    link->add_user();
    ASSERT_TRUE(both_ready(a, b, kReadyWithin)) << log() << svr.output();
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

    link->release_user();
    EXPECT_TRUE(tarvo_test::wait_until([&] { return a.events().closed(b.id()) == 1; }));
    EXPECT_EQ(log_count("P2P Session delete " + std::to_string(b.id())), 1);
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
    // The server dropped its share too, and resent its relays for it.
    EXPECT_GE(svr.count("resend"), 1) << svr.output();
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
    ASSERT_TRUE(tarvo_test::wait_until([&] { return a.logged_in() && b.logged_in(); }, 20s));
    p2p::PeerLink* link = a.peer_links()->link_to(b.client_id());
    link->add_user();
    EXPECT_TRUE(tarvo_test::wait_until(
        [&] { return link->ready() && b.peer_manager()->view(a.client_id()).ready; }, kReadyWithin))
        << log() << svr.output();
    EXPECT_GE(svr.count("stun-binding"), 1);
    link->release_user();
}

}  // namespace
