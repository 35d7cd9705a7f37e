// Two clients' range transfers wired back to back through the in-memory
// transport (mem_links.h): B fetches a 2 MiB resource that A serves from its
// cache file through the resource list's real data-request handler
// (_p2p_get_from_localrc). Once on a clean network, once with a seeded 30 %
// loss, 5 % duplication and 5 % reordering of every message. The P2P clock
// is the test's: whenever the network has nothing to carry it moves on, so
// the 5-second resends cost no real seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "acl_msg.h"
#include "mem_links.h"
#include "p2p_clock.h"
#include "p2p_resource.h"
#include "range_transfer.h"
#include "test_support.h"
#include "transfer_side.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRid = 0x51D0C0FFEEULL;
constexpr std::size_t kSize = 2 * 1048576;

std::atomic<std::uint64_t> g_now{1000000};
std::uint64_t test_clock() { return g_now.load(); }

// res_list.dat with one record, as the resource list writes it.
void write_list(const std::string& path, std::uint64_t id, std::uint32_t size,
                const std::string& file) {
    std::string rec(16, '\0');
    std::string key = resource_key(id);
    rec.replace(0, key.size(), key);
    for (int i = 0; i < 4; i++) rec.push_back(static_cast<char>(size >> (8 * i)));
    rec.push_back(static_cast<char>(file.size()));
    rec.push_back(static_cast<char>(file.size() >> 8));
    rec += file;
    tarvo_test::write_file(path, rec);
}

struct Faults {
    const char* name;
    p2p_test::MemFaults faults;
};

class TransferPair : public ::testing::TestWithParam<Faults> {
  protected:
    void SetUp() override {
        g_now = 1000000;
        p2p_set_clock(test_clock);
        p2p_test::FetchedBytes::reset(kSize);
        acl_msg_open(dir_.file("p2p.log").c_str(), "log");
        acl_debug_init("73:2");
        // A's shared list: one finished video in its cache folder.
        content_ = tarvo_test::pattern_bytes(kSize, 7);
        const std::string file = dir_.file("video.flv");
        tarvo_test::write_file(file, content_);
        _init_client(dir_.str().c_str(), 1000, nullptr);
        g_client.app_dir = dir_.folder();
        write_list(dir_.file(P2P_RESOURCE_LIST_FILE), kRid, kSize, file);
        {
            std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
            ASSERT_EQ(_load_resource_list(), 0);
        }
        g_client.login_state = 0;
    }
    void TearDown() override {
        g_client.login_state = 255;
        p2p_set_clock(nullptr);
        acl_debug_end();
        acl_msg_close();
    }

    tarvo_test::TempDir dir_;
    std::string content_;
};

TEST_P(TransferPair, ResourceServedFromAFileArrivesByteIdentical) {
    using p2p_test::FetchedBytes;
    p2p_test::TransferSide a(P2P_SESSION_CALLBACKS{_p2p_get_from_localrc, nullptr, nullptr});
    p2p_test::TransferSide b(P2P_SESSION_CALLBACKS{nullptr, FetchedBytes::on_received, nullptr});
    // The network goes first: its thread calls into both sides.
    p2p_test::MemNet net(GetParam().faults);
    a.set_links(net.endpoint(1, &a));
    b.set_links(net.endpoint(2, &b));
    b.fetch_from(1, kRid, kSize);

    // The network carries what it has; when it has nothing, time moves on.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!FetchedBytes::done && FetchedBytes::failures == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(1ms);
        if (net.idle()) {
            g_now += 1000;
            b.timers.poke();
        }
    }
    ASSERT_TRUE(FetchedBytes::done) << "pieces: " << b.stats().pieces;
    EXPECT_EQ(FetchedBytes::failures, 0);
    EXPECT_TRUE(FetchedBytes::got == content_) << "the fetched bytes differ";

    const P2P_TRANSFER_STATS sb = b.stats();
    const P2P_TRANSFER_STATS sa = a.stats();
    const std::uint64_t pieces = (kSize + 999) / 1000;
    EXPECT_EQ(sb.pieces, pieces);
    EXPECT_EQ(sb.bytes, kSize);
    EXPECT_EQ(sb.requests, pieces);
    EXPECT_GE(sa.served, pieces);
    EXPECT_EQ(sa.served_refusals, 0u);
    if (GetParam().faults.loss > 0) {
        EXPECT_GT(sb.resends, 0u);
        EXPECT_GT(net.dropped(), 0u);
        EXPECT_GT(net.duplicated(), 0u);
        EXPECT_GT(net.reordered(), 0u);
    } else {
        EXPECT_EQ(sb.resends, 0u);
        EXPECT_EQ(sa.served, pieces);
    }
    std::printf(
        "[ %s ] %llu messages, %llu dropped, %llu duplicated, %llu reordered; "
        "B: %llu requests, %llu resends, %llu late answers; A served %llu\n",
        GetParam().name, static_cast<unsigned long long>(net.sent()),
        static_cast<unsigned long long>(net.dropped()),
        static_cast<unsigned long long>(net.duplicated()),
        static_cast<unsigned long long>(net.reordered()),
        static_cast<unsigned long long>(sb.requests), static_cast<unsigned long long>(sb.resends),
        static_cast<unsigned long long>(sb.ignored), static_cast<unsigned long long>(sa.served));
    // A's log shows the requests it served from its list.
    EXPECT_NE(tarvo_test::read_file(dir_.file("p2p.log")).find("has been found from local"),
              std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Networks, TransferPair,
                         ::testing::Values(Faults{"clean", {}},
                                           Faults{"lossy", {0.30, 0.05, 0.05, 20240917}}),
                         [](const ::testing::TestParamInfo<Faults>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
