// The manager's handling of relayed candidates without a network: which
// candidates make a channel, generations, the bounds on channels that peers
// open, and when an idle channel closes.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acl_msg.h"
#include "candidate.h"
#include "discovery_support.h"
#include "p2p_clock.h"
#include "peer_channel.h"
#include "peer_manager.h"
#include "peer_node.h"
#include "sessionsvr_process.h"
#include "test_support.h"

using namespace std::chrono_literals;
using p2p::P2P_CANDIDATE;
using p2p_test::blob_of;
using p2p_test::g_now;
using p2p_test::sample_candidate;
using p2p_test::test_clock;

namespace {

// A manager with no server behind it: relay blobs are posted by the test and
// the blobs it sends are collected.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        acl_msg_open(log_.c_str(), "log");
        acl_debug_init("74:4");
        ASSERT_EQ(sink_.open(), 0);
        ASSERT_EQ(sink_.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(sink_.local_addr(&sink_addr_), 0);
        start({});
    }
    void TearDown() override {
        manager_.reset();
        acl_debug_end();
        acl_msg_close();
    }

    // A new manager in place of the last, with `config`'s bounds and seams.
    void start(p2p::PEER_MANAGER_CONFIG config) {
        manager_.reset();
        // Nothing answers there: the STUN port never learns an address.
        config.stun_ip = p2p_test::random_loopback_endpoint().ip;
        config.send_relay = [this](std::uint32_t peer, const std::string& blob) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.emplace_back(peer, blob);
            return 0;
        };
        config.adapters = [](std::vector<platform::NetAdapter>* out) {
            *out = {{"lo", 0x7f000001, true, true}, {"test0", 0x7f000001 + 0x0100, false, true}};
            return 0;
        };
        manager_ = std::make_unique<p2p::PeerManager>(std::move(config), &events_);
    }
    // A candidate naming a socket of the test, where checks go unanswered.
    std::string candidate_for_sink(std::uint32_t generation = 1) {
        P2P_CANDIDATE c = sample_candidate(sink_addr_.port, generation);
        c.addr.ip = sink_addr_.ip;
        return blob_of(c);
    }
    // Posts the blob, then settles.
    void post_and_settle(std::uint32_t from, const std::string& blob) {
        manager_->post_relay(from, blob);
        settle();
    }
    // Posts a valid candidate of a marker peer and waits until the marker's
    // channel holds it: blobs are handled in order, so every blob posted
    // before has been handled by then. The marker's channel is one this side
    // asked for, so it takes nothing of the bounds on the others.
    void settle() {
        const std::uint32_t marker = next_marker_++;
        manager_->link_to(marker);
        manager_->post_relay(marker, candidate_for_sink());
        ASSERT_TRUE(tarvo_test::wait_until(
            [&] { return !manager_->view(marker).remote_candidates.empty(); }));
    }
    int sent_to(std::uint32_t peer) {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto& s : sent_) n += s.first == peer;
        return n;
    }
    std::size_t channels_among(std::uint32_t first, std::uint32_t n) {
        std::size_t made = 0;
        for (std::uint32_t id = first; id < first + n; id++) made += manager_->view(id).exists;
        return made;
    }
    int log_count(const std::string& what) { return p2p_test::occurrences(log_, what); }

    tarvo_test::TempDir dir_;
    const std::string log_ = dir_.file("p2p.log");
    p2p_test::RecordingEvents events_;
    platform::UdpSocket sink_;
    platform::UdpAddr sink_addr_;
    std::mutex mu_;
    std::vector<std::pair<std::uint32_t, std::string>> sent_;
    std::unique_ptr<p2p::PeerManager> manager_;
    std::uint32_t next_marker_ = 900000;
};

TEST_F(Discovery, OnlyAUsableCandidateCreatesAChannel) {
    struct Case {
        const char* what;
        std::string blob;
        bool channel;
    };
    auto changed = [](auto change) {
        P2P_CANDIDATE c = sample_candidate();
        change(c);
        return blob_of(c);
    };
    const std::string good = blob_of(sample_candidate());
    const Case cases[] = {
        {"port 0", changed([](P2P_CANDIDATE& c) { c.addr.port = 0; }), false},
        {"address 0", changed([](P2P_CANDIDATE& c) { c.addr.ip = 0; }), false},
        {"another protocol", changed([](P2P_CANDIDATE& c) { c.protocol = "tcp"; }), false},
        {"multicast", changed([](P2P_CANDIDATE& c) { c.addr.ip = 0xe0000001; }), false},
        {"broadcast", changed([](P2P_CANDIDATE& c) { c.addr.ip = 0xffffffff; }), false},
        {"a username longer than a check holds",
         changed([](P2P_CANDIDATE& c) { c.username.assign(p2p::P2P_CREDENTIAL_MAX + 1, 'u'); }),
         false},
        {"truncated", good.substr(0, good.size() - 1), false},
        {"random bytes", std::string("\x13\x88 not a candidate at all"), false},
        {"empty", "", false},
        {"the protocol in capitals", changed([](P2P_CANDIDATE& c) { c.protocol = "UDP"; }), true},
        {"credentials of 0 bytes", changed([](P2P_CANDIDATE& c) { c.username = c.password = ""; }),
         true},
        {"credentials of 100 bytes",
         changed([](P2P_CANDIDATE& c) { c.username = c.password = std::string(100, 'c'); }), true},
        {"loopback, the session server being on loopback too",
         changed([](P2P_CANDIDATE& c) { c.addr.ip = 0x7f000001; }), true},
        {"a usable candidate", good, true},
    };
    std::uint32_t peer = 100;
    for (const Case& c : cases) {
        peer++;
        post_and_settle(peer, c.blob);
        EXPECT_EQ(manager_->view(peer).exists, c.channel) << c.what;
        // A channel sends this side's candidates back; no channel, no blob.
        if (!c.channel) {
            EXPECT_EQ(sent_to(peer), 0) << c.what;
        }
    }
    EXPECT_TRUE(tarvo_test::wait_until([&] { return sent_to(peer) >= 1; }))
        << "the new channel sent its plain candidate";
    // A refusal says why.
    EXPECT_EQ(log_count("of 102 refused: an unspecified address"), 1);
    EXPECT_EQ(log_count("of 103 refused: not a UDP candidate"), 1);
    EXPECT_EQ(log_count("of 104 refused: a multicast address"), 1);
    EXPECT_EQ(log_count("of 106 refused: a username too long"), 1);
}

TEST_F(Discovery, SameGenerationAddsANewGenerationReplacesALateOneIsDropped) {
    const std::uint32_t peer = 7;
    post_and_settle(peer, blob_of(sample_candidate(40000, 5)));
    p2p::PEER_CHANNEL_VIEW first = manager_->view(peer);
    ASSERT_TRUE(first.exists);
    EXPECT_EQ(first.remote_generation, 5u);

    post_and_settle(peer, blob_of(sample_candidate(40001, 5)));
    p2p::PEER_CHANNEL_VIEW added = manager_->view(peer);
    EXPECT_EQ(added.link, first.link) << "same channel";
    EXPECT_EQ(added.remote_candidates.size(), 2u);
    EXPECT_EQ(events_.closed(peer), 0);

    // The same candidate again (a resend) adds nothing.
    post_and_settle(peer, blob_of(sample_candidate(40001, 5)));
    EXPECT_EQ(manager_->view(peer).remote_candidates.size(), 2u);

    post_and_settle(peer, blob_of(sample_candidate(40002, 6)));
    p2p::PEER_CHANNEL_VIEW replaced = manager_->view(peer);
    EXPECT_NE(replaced.link, first.link);
    EXPECT_EQ(replaced.remote_generation, 6u);
    ASSERT_EQ(replaced.remote_candidates.size(), 1u);
    EXPECT_EQ(replaced.remote_candidates[0].addr.port, 40002);
    // It keeps the generation its own candidates went out with, so the peer
    // adds them rather than replacing its channel in turn.
    EXPECT_EQ(replaced.local_generation, first.local_generation);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return events_.closed(peer) == 1; }));
    EXPECT_EQ(log_count("P2P Session delete 7"), 1);

    // A candidate of generation 5 that comes late is dropped.
    post_and_settle(peer, blob_of(sample_candidate(40003, 5)));
    p2p::PEER_CHANNEL_VIEW after = manager_->view(peer);
    EXPECT_EQ(after.link, replaced.link);
    EXPECT_EQ(after.remote_candidates.size(), 1u);
    EXPECT_EQ(log_count("recv remote candidate is 10.0.0.2:40002 performance = 100"), 1);
}

TEST_F(Discovery, AChannelKeepsABoundedNumberOfRemoteCandidates) {
    for (std::uint16_t i = 0; i < p2p::P2P_REMOTE_CANDIDATES_MAX + 5; i++)
        manager_->post_relay(8,
                             blob_of(sample_candidate(static_cast<std::uint16_t>(41000 + i), 3)));
    post_and_settle(8, blob_of(sample_candidate(41000, 3)));
    EXPECT_EQ(manager_->view(8).remote_candidates.size(), p2p::P2P_REMOTE_CANDIDATES_MAX);
}

TEST_F(Discovery, AChannelThisSideOpenedTakesThePeersFirstGeneration) {
    p2p::PeerLink* link = manager_->link_to(9);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(manager_->link_to(9), link) << "found, not made again";
    EXPECT_FALSE(link->ready());
    EXPECT_EQ(link->send_data(reinterpret_cast<const std::uint8_t*>("\3"), 1), -1);
    post_and_settle(9, blob_of(sample_candidate(40000, 77)));
    p2p::PEER_CHANNEL_VIEW v = manager_->view(9);
    EXPECT_EQ(v.link, link);
    EXPECT_EQ(v.remote_generation, 77u);
    EXPECT_EQ(events_.closed(9), 0);
    // Its own candidate (the plain port on the adapter that is not loopback)
    // went out with the generation it drew.
    ASSERT_TRUE(tarvo_test::wait_until([&] { return sent_to(9) >= 1; }));
    std::lock_guard<std::mutex> lock(mu_);
    auto to_peer =
        std::find_if(sent_.begin(), sent_.end(), [](const auto& s) { return s.first == 9; });
    P2P_CANDIDATE mine;
    ASSERT_EQ(p2p::p2p_candidate_read(to_peer->second.data(), to_peer->second.size(), &mine), 0);
    EXPECT_EQ(mine.generation, v.local_generation);
    EXPECT_EQ(mine.addr.ip, 0x7f000101u);
    EXPECT_EQ(mine.preference, p2p::P2P_PREF_PLAIN);
}

// The next fetch from the same peer finds the channel its last one left.
TEST_F(Discovery, TheLastUserLeavesTheChannelForTheNext) {
    p2p::PeerLink* link = manager_->link_to(12);
    link->add_user();
    link->add_user();
    link->release_user();
    link->release_user();
    link->release_user();                // one more than added: nothing to give back
    std::this_thread::sleep_for(200ms);  // several ticks
    EXPECT_EQ(manager_->view(12).link, link);
    EXPECT_EQ(manager_->view(12).users, 0);
    EXPECT_EQ(events_.closed(12), 0);
    EXPECT_EQ(manager_->link_to(12), link);
}

// Peers the session server relays for can make this side open ports and
// check the addresses they name. 1,000 invented peer ids, each naming a
// loopback sink: only the bounded number of channels is made, while the
// channels this side asks for are made as before.
class DiscoveryBounds : public Discovery {
  protected:
    void SetUp() override {
        p2p_set_clock(test_clock);
        Discovery::SetUp();
    }
    void TearDown() override {
        Discovery::TearDown();
        p2p_set_clock(nullptr);
    }
    // Relays a candidate from each of `n` invented peers from `first` on, and
    // settles.
    void flood(std::uint32_t first, std::uint32_t n) {
        for (std::uint32_t id = first; id < first + n; id++)
            manager_->post_relay(id, candidate_for_sink());
        settle();
    }
};

TEST_F(DiscoveryBounds, AtMostEightChannelsThisSideDidNotAskForAreMadeInAMinute) {
    flood(1, 1000);
    EXPECT_EQ(channels_among(1, 1000), p2p::P2P_UNASKED_CHANNELS_PER_MINUTE);
    // Every channel has a plain port and a STUN port: the markers' included.
    EXPECT_LE(manager_->port_count(), 2 * (p2p::P2P_UNASKED_CHANNELS_PER_MINUTE + 1));
    EXPECT_GE(log_count("channels this side did not ask for made in the last minute"), 900);
    EXPECT_FALSE(manager_->view(1).asked);

    // The channels this side asks for are not bounded by them.
    for (std::uint32_t id = 5000; id < 5020; id++) manager_->link_to(id);
    EXPECT_EQ(channels_among(5000, 20), 20u);
    // A peer's channel this side asks for stops counting against them.
    manager_->link_to(1);
    EXPECT_TRUE(manager_->view(1).asked);

    // A minute later the next ones get in.
    g_now += 60000;
    flood(2001, 1000);
    EXPECT_EQ(channels_among(2001, 1000), p2p::P2P_UNASKED_CHANNELS_PER_MINUTE);
}

TEST_F(DiscoveryBounds, AtMostThirtyTwoChannelsThisSideDidNotAskForAreOpen) {
    p2p::PEER_MANAGER_CONFIG config;
    config.unasked_channels_per_minute = 100000;  // the bound in total alone
    start(std::move(config));
    flood(1, 1000);
    EXPECT_EQ(channels_among(1, 1000), p2p::P2P_UNASKED_CHANNELS);
    EXPECT_GE(log_count("channels this side did not ask for are open"), 900);
    // A new generation of a peer with a channel replaces it: no channel more.
    std::uint32_t open = 0;
    for (std::uint32_t id = 1; id <= 1000 && open == 0; id++)
        if (manager_->view(id).exists) open = id;
    p2p::PeerLink* before = manager_->view(open).link;
    manager_->post_relay(open, candidate_for_sink(2));
    flood(3001, 1);
    EXPECT_EQ(manager_->view(open).remote_generation, 2u);
    EXPECT_NE(manager_->view(open).link, before);
    EXPECT_EQ(channels_among(1, 1000), p2p::P2P_UNASKED_CHANNELS);
    // A channel this side asks for is made all the same.
    manager_->link_to(4000);
    EXPECT_TRUE(manager_->view(4000).exists);
}

TEST_F(DiscoveryBounds, PortsLeaveTheDescriptorReserveToTheProxy) {
    std::atomic<long> left{p2p::P2P_DESCRIPTOR_RESERVE + 1};
    p2p::PEER_MANAGER_CONFIG config;
    config.descriptors_left = [&] { return left.load(); };
    start(std::move(config));
    manager_->link_to(1);
    ASSERT_TRUE(tarvo_test::wait_until([&] { return manager_->port_count() == 2; }))
        << "a plain port and a STUN port";
    left = p2p::P2P_DESCRIPTOR_RESERVE;
    manager_->link_to(2);
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        return log_count("P2P Session 2: no stun port, the descriptors left are kept") == 1;
    }));
    EXPECT_EQ(log_count("P2P Session 2: no plain port, the descriptors left are kept"), 1);
    EXPECT_TRUE(manager_->view(2).exists) << "a link is always given";
    EXPECT_EQ(manager_->port_count(), 2u);
}

TEST(DiscoveryLoopback, LoopbackCandidatesOnlyWhileTheSessionServerIsOnLoopback) {
    for (bool server_on_loopback : {false, true}) {
        p2p_test::RecordingEvents events;
        p2p::PEER_MANAGER_CONFIG config;
        // No STUN server at all stands for one off loopback: nothing is sent.
        config.stun_ip = server_on_loopback ? p2p_test::random_loopback_endpoint().ip : "";
        config.adapters = [](std::vector<platform::NetAdapter>* out) {
            *out = {};
            return 0;
        };
        p2p::PeerManager manager(std::move(config), &events);
        P2P_CANDIDATE c = sample_candidate(40000);
        c.addr.ip = 0x7f000001;
        manager.post_relay(3, blob_of(c));
        // The marker: off loopback only where no port exists to check it.
        P2P_CANDIDATE marker = sample_candidate(40001);
        if (server_on_loopback) marker.addr.ip = 0x7f000001;
        manager.link_to(4);
        manager.post_relay(4, blob_of(marker));
        ASSERT_TRUE(
            tarvo_test::wait_until([&] { return !manager.view(4).remote_candidates.empty(); }));
        EXPECT_EQ(manager.view(3).exists, server_on_loopback) << server_on_loopback;
    }
}

// A channel closes once its peer has been silent for 30 s, users or not (its
// users are told, and connect anew); one its users left closes 30 s after
// its last use even while the peer still answers (transport_test). On the
// clock seam: no real waiting.
TEST(DiscoveryIdle, AChannelClosesAfterThirtySecondsOfSilenceUsersOrNot) {
    tarvo_test::TempDir dir;
    const std::string log = dir.file("p2p.log");
    acl_msg_open(log.c_str(), "log");
    acl_debug_init("74:4");
    p2p_set_clock(test_clock);
    {
        p2p_test::RecordingEvents events;
        p2p::PEER_MANAGER_CONFIG config;
        config.stun_ip = p2p_test::random_loopback_endpoint().ip;
        config.adapters = [](std::vector<platform::NetAdapter>* out) {
            *out = {{"lo", 0x7f000001, true, true}};
            return 0;
        };
        p2p::PeerManager manager(std::move(config), &events);
        manager.post_relay(5, blob_of(sample_candidate(40000, 1)));  // nobody uses it
        p2p::PeerLink* used = manager.link_to(6);
        used->add_user();
        manager.post_relay(6, blob_of(sample_candidate(40001, 2)));
        ASSERT_TRUE(tarvo_test::wait_until(
            [&] { return manager.view(5).exists && manager.view(6).has_remote_generation; }));

        g_now += p2p::P2P_UNREADABLE_MS - 1000;
        std::this_thread::sleep_for(300ms);  // several ticks
        EXPECT_TRUE(manager.view(5).exists);
        EXPECT_TRUE(manager.view(6).exists);
        g_now += 1000;
        EXPECT_TRUE(tarvo_test::wait_until([&] { return events.closed(5) == 1; }));
        EXPECT_FALSE(manager.view(5).exists);
        EXPECT_TRUE(tarvo_test::wait_until([&] { return events.closed(6) == 1; }))
            << "its user is told";
        EXPECT_FALSE(manager.view(6).exists);
        // The user asks again: a new channel, whose candidates start over.
        p2p::PeerLink* fresh = manager.link_to(6);
        EXPECT_TRUE(manager.view(6).exists);
        EXPECT_FALSE(manager.view(6).has_remote_generation);
        (void)fresh;
    }
    p2p_set_clock(nullptr);
    const std::string text = tarvo_test::read_file(log);
    EXPECT_NE(text.find("P2P Session 5: closing, silent, nobody uses it"), std::string::npos);
    EXPECT_NE(text.find("P2P Session 6: closing, silent, its users connect anew"),
              std::string::npos);
    EXPECT_NE(text.find("P2P Session delete 5"), std::string::npos);
    EXPECT_NE(text.find("p2p manager thread exit"), std::string::npos) << text;
    acl_debug_end();
    acl_msg_close();
}

}  // namespace
