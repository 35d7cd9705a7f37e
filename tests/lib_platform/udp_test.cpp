// The adapter list and the UDP fault seam, on loopback sockets.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/net_adapters.h"
#include "platform/udp.h"

namespace {

TEST(NetAdapters, ListLoopbackWithItsAddressAndFlag) {
    std::vector<platform::NetAdapter> list;
    ASSERT_EQ(platform::net_adapters_list(&list), 0);
    auto lo = std::find_if(list.begin(), list.end(),
                           [](const platform::NetAdapter& a) { return a.ip == 0x7f000001; });
    ASSERT_NE(lo, list.end());
    EXPECT_TRUE(lo->loopback);
    EXPECT_TRUE(lo->up);
    EXPECT_FALSE(lo->name.empty());
}

TEST(UdpTestFaults, TheVariableSyntax) {
    struct Case {
        const char* text;
        bool ok;
        int drop, dup, delay, delay_ms;
        std::uint64_t seed;
    };
    // Only comma-separated key=value pairs parse; empty text gives the defaults, delay_ms 50 and
    // seed 1. Percents must be whole numbers from 0 to 100 and delay_ms above 0. A 20-digit seed
    // is refused even though it is the largest 64-bit value. An unknown key, a bare key, an empty
    // value or a trailing comma all fail.
    const Case cases[] = {
        {"", true, 0, 0, 0, 50, 1},
        {"drop=30", true, 30, 0, 0, 50, 1},
        {"drop=30,dup=5,delay=10,delay_ms=40,seed=7", true, 30, 5, 10, 40, 7},
        {"seed=18446744073709551615", false, 0, 0, 0, 0, 0},  // 20 digits
        {"drop=101", false, 0, 0, 0, 0, 0},
        {"drop=-1", false, 0, 0, 0, 0, 0},
        {"drop=3x", false, 0, 0, 0, 0, 0},
        {"delay_ms=0", false, 0, 0, 0, 0, 0},
        {"loss=30", false, 0, 0, 0, 0, 0},
        {"drop", false, 0, 0, 0, 0, 0},
        {"drop=30,", false, 0, 0, 0, 0, 0},
        {"drop=", false, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        platform::UdpTestFaults f;
        int rc = platform::udp_test_faults_parse(c.text, &f);
        EXPECT_EQ(rc == 0, c.ok) << c.text;
        // Fields are compared only for texts that parsed and were expected to.
        if (rc != 0 || !c.ok) continue;
        EXPECT_EQ(f.drop_percent, c.drop) << c.text;
        EXPECT_EQ(f.dup_percent, c.dup) << c.text;
        EXPECT_EQ(f.delay_percent, c.delay) << c.text;
        EXPECT_EQ(f.delay_max_ms, c.delay_ms) << c.text;
        EXPECT_EQ(f.seed, c.seed) << c.text;
    }
}

// A receiver on loopback and a sender that sends `n` numbered datagrams to it.
class Faults : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(rx_.open(), 0);
        ASSERT_EQ(rx_.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(rx_.local_addr(&to_), 0);
        ASSERT_EQ(tx_.open(), 0);
    }
    // Resets the faults to a default struct so one test's settings cannot carry into the next.
    void TearDown() override { platform::udp_test_faults_set({}); }

    void send(int n) { send_numbers(0, n); }
    void send_numbers(int first, int n) {
        for (int i = first; i < first + n; i++) {
            std::string b = std::to_string(i);
            ASSERT_EQ(tx_.send_to(b.data(), b.size(), to_), static_cast<long>(b.size()));
        }
    }
    // What arrives until nothing has come for `quiet_ms`.
    std::vector<int> receive(int quiet_ms = 300) {
        std::vector<int> got;
        char buf[32];
        // Each datagram holds one decimal number as sent; the loop ends after quiet_ms with
        // nothing new.
        while (rx_.wait_readable(quiet_ms) > 0) {
            long n = rx_.recv(buf, sizeof(buf));
            if (n > 0) got.push_back(std::stoi(std::string(buf, static_cast<std::size_t>(n))));
        }
        return got;
    }

    platform::UdpSocket rx_, tx_;
    platform::UdpAddr to_;
};

TEST_F(Faults, OffEverythingArrivesOnceInOrder) {
    send(50);
    std::vector<int> got = receive(100);
    ASSERT_EQ(got.size(), 50u);
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
}

// Sends 400 numbered datagrams twice under the same seed and compares which numbers got through.
TEST_F(Faults, DropDuplicateAndDelayFollowTheSeededRule) {
    platform::UdpTestFaults f;
    f.drop_percent = 30;
    f.dup_percent = 10;
    f.delay_percent = 20;
    f.delay_max_ms = 30;
    f.seed = 42;
    auto run = [&] {
        platform::udp_test_faults_set(f);
        platform::UdpTestFaultCounts before = platform::udp_test_fault_counts();
        // In batches, read in between: a socket's queue holds only so much.
        std::vector<int> got;
        for (int batch = 0; batch < 8; batch++) {
            send_numbers(batch * 50, 50);
            std::vector<int> part = receive(5);
            got.insert(got.end(), part.begin(), part.end());
        }
        std::vector<int> rest = receive();
        got.insert(got.end(), rest.begin(), rest.end());
        platform::UdpTestFaultCounts after = platform::udp_test_fault_counts();
        EXPECT_EQ(after.seen - before.seen, 400u);
        std::uint64_t dropped = after.dropped - before.dropped;
        std::uint64_t dups = after.duplicated - before.duplicated;
        // Each drop removes one datagram and each duplicate adds one. At 30 percent the expected
        // drop count is 120, which 80 to 160 brackets. Duplicates at 10 percent should be near 40
        // and delays at 20 percent near 80.
        EXPECT_EQ(got.size(), 400 - dropped + dups);
        // Near the asked shares (400 draws each).
        EXPECT_GT(dropped, 80u);
        EXPECT_LT(dropped, 160u);
        EXPECT_GT(dups, 10u);
        EXPECT_GT(after.delayed - before.delayed, 30u);
        // Held datagrams arrive after later ones, so the order must be broken.
        EXPECT_FALSE(std::is_sorted(got.begin(), got.end())) << "held datagrams come late";
        std::sort(got.begin(), got.end());
        // Sorting and removing duplicates leaves the set of numbers delivered, which must match
        // across both runs.
        got.erase(std::unique(got.begin(), got.end()), got.end());
        return got;  // which numbers got through
    };
    std::vector<int> first = run();
    std::vector<int> second = run();
    EXPECT_EQ(first, second) << "the same seed drops the same datagrams";
}

// Every datagram is held up to 100 ms; closing tx_ right after sending must not lose them.
TEST_F(Faults, AHeldDatagramStillGoesOutAfterItsSocketIsClosed) {
    platform::UdpTestFaults f;
    f.delay_percent = 100;
    f.delay_max_ms = 100;
    platform::udp_test_faults_set(f);
    send(5);
    tx_.close();
    EXPECT_EQ(receive().size(), 5u);
}

}  // namespace
