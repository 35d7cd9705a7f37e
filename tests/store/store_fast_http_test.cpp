// The fast schedule against a real nginx: a worker done with its range asks
// for the next one on the same kept-alive connection, and the browser's own
// connection keeps its stretch.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "store_http_harness.h"
#include "store_test_util.h"
#include "test_support.h"

using namespace store_http_test;
using tarvo_test::pattern_bytes;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1 << 20;

TEST(FastHttpStore, AWorkerDoneWithItsRangeAsksForTheNextOnTheSameConnection) {
    TempDir dir;
    // The browser's connection is limited, the workers' path is not: the
    // worker is done long before the browser's stretch, and near the end it
    // takes halves of what the browser's connection has left.
    StoreNginx nginx(dir.path() / "nginx", "1m");
    ASSERT_TRUE(nginx.ok());
    const std::string cache = dir.file("cache");
    fs::create_directories(cache);
    store_test::LogCapture log(dir.file("store.log"));
    const int64_t size = 16 * kMiB;
    const std::string body = pattern_bytes(static_cast<std::size_t>(size), 7);
    write_file(nginx.root() / "f.bin", body);
    {
        Store store(cache);
        store.base()->fast_schedule = 1;
        BrowserOptions o;
        o.port = nginx.port();
        o.path = "/slow/f.bin";
        o.template_path = "/files/f.bin";
        o.id = "3201";
        o.max_thread = 2;
        Browser b(store, o);
        b.start();
        ASSERT_TRUE(b.wait_done(120));
        EXPECT_EQ(b.result(), 0);
        EXPECT_TRUE(b.body() == body) << "the browser's bytes differ from the origin's";
        ASSERT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(store.base()) == 0; },
                                           std::chrono::seconds(60)));
    }
    EXPECT_TRUE(read_file(cache_path(cache, "3201")) == body);

    std::map<std::string, int> ranged_per_connection;
    bool tail_behind_stretch = false;
    for (const auto& h : nginx.hits()) {
        if (h.uri != "/files/f.bin" || h.range == "-") continue;
        EXPECT_EQ(h.status, 206) << h.range;
        ranged_per_connection[h.connection]++;
        long long a = -1, z = -1;
        if (std::sscanf(h.range.c_str(), "bytes=%lld-%lld", &a, &z) == 2 && z == size - 1)
            tail_behind_stretch = a >= size / 2;
    }
    // The first worker's share begins where the browser's stretch (half of
    // what followed the prefetch) ends.
    EXPECT_TRUE(tail_behind_stretch);
    int most = 0;
    for (const auto& [conn, n] : ranged_per_connection) most = std::max(most, n);
    EXPECT_GE(most, 2) << "no connection carried a second range";
}

}  // namespace
