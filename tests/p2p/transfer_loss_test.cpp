// Range transfer on a network that loses datagrams: two sessions in one
// process over loopback, through the stand-in session server, every UDP send
// of the process and of the server passing the fault seam. B asks for the
// resource zone by zone from the tail, as the store's P2P worker does
// (clearing the record before each zone), and every zone's bytes must arrive
// whole and in place.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "acl_msg.h"
#include "p2p_session.h"
#include "platform/udp.h"
#include "session.h"
#include "sessionsvr_process.h"
#include "test_support.h"
#include "transfer_side.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRid = 0x10557a11ULL;
constexpr std::uint64_t kZone = 512000;  // the store's P2P zone

std::string g_content;  // what A holds

int serve(const P2P_DATA_REQUEST* req, char* buf, int size) {
    if (req->rid != kRid || req->offset >= g_content.size() ||
        req->length > static_cast<std::uint64_t>(size))
        return 0;
    const std::size_t n = std::min<std::size_t>(req->length, g_content.size() - req->offset);
    std::memcpy(buf, g_content.data() + req->offset, n);
    return static_cast<int>(n);
}

struct Loss {
    const char* faults;
    int zones;
};

class TransferLoss : public ::testing::TestWithParam<Loss> {
  protected:
    void SetUp() override {
        acl_msg_open(log_.c_str(), "log");
        acl_debug_init("74:2");
    }
    void TearDown() override {
        platform::udp_test_faults_set({});
        acl_debug_end();
        acl_msg_close();
    }

    tarvo_test::TempDir dir_;
    const std::string log_ = dir_.file("p2p.log");
};

TEST_P(TransferLoss, EveryZoneArrivesWholeAndInPlace) {
    const Loss loss = GetParam();
    p2p_test::SessionServerProcess svr(dir_.path(), {{"TARVO_TEST_UDP_FAULTS", loss.faults}});
    ASSERT_TRUE(svr.ok()) << svr.output();
    platform::UdpTestFaults f;
    ASSERT_EQ(platform::udp_test_faults_parse(loss.faults, &f), 0);
    platform::udp_test_faults_set(f);

    const std::uint64_t size = kZone * static_cast<std::uint64_t>(loss.zones);
    g_content = tarvo_test::pattern_bytes(size, 23);
    p2p_test::FetchedBytes::reset(size);
    p2p::Session a(svr.ip(), svr.port(), P2P_SESSION_CALLBACKS{serve, nullptr, nullptr});
    p2p::Session b(svr.ip(), svr.port(),
                   P2P_SESSION_CALLBACKS{nullptr, p2p_test::FetchedBytes::on_received, nullptr});
    a.login(0);
    b.login(0);
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] { return a.logged_in() && b.logged_in() && a.client_id() != 0 && b.client_id() != 0; },
        60s))
        << svr.output();
    ASSERT_EQ(a.modify_rc(kRid, 1), 0);
    ASSERT_TRUE(svr.wait_for("add", "id=" + std::to_string(a.client_id()), 1, 60s)) << svr.output();

    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t end = size; end > 0; end -= kZone) {
        const std::uint64_t begin = end - kZone;
        p2p_test::FetchedBytes::done = false;
        const P2P_DATA_REQUEST req{kRid, begin, kZone};
        b.clear_rc(kRid);
        int ret = -2;
        // A record still busy with a range takes the next one shortly.
        ASSERT_TRUE(
            tarvo_test::wait_until([&] { return (ret = b.get_rc_data(kRid, req)) != -2; }, 30s));
        ASSERT_EQ(ret, 0) << "zone at " << begin;
        ASSERT_TRUE(tarvo_test::wait_until(
            [] { return p2p_test::FetchedBytes::done || p2p_test::FetchedBytes::failures > 0; },
            120s))
            << "zone at " << begin;
        ASSERT_EQ(p2p_test::FetchedBytes::failures, 0) << "zone at " << begin;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_TRUE(p2p_test::FetchedBytes::got == g_content) << "the fetched bytes differ";
    const P2P_TRANSFER_STATS s = b.transfer_stats();
    EXPECT_EQ(s.bytes, size);
    EXPECT_GT(platform::udp_test_fault_counts().dropped, 0u);
    std::printf("%s: %d zones in %.2f s, %llu requests, %llu resends\n", loss.faults, loss.zones,
                seconds, static_cast<unsigned long long>(s.requests),
                static_cast<unsigned long long>(s.resends));
}

INSTANTIATE_TEST_SUITE_P(Drops, TransferLoss,
                         ::testing::Values(Loss{"drop=5,seed=3", 4}, Loss{"drop=30,seed=5", 2}),
                         [](const ::testing::TestParamInfo<Loss>& info) {
                             return std::string(info.index == 0 ? "FivePercent" : "ThirtyPercent");
                         });

}  // namespace
