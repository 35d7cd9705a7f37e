// The fast schedule through the real tarvoproxy: a video arrives identical,
// and every connection the download may use is open at the same time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "accel_support.h"
#include "harness.h"
#include "store_http_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using accel_test::flv_video;
using accel_test::video_id;

TEST(AccelFastE2E, EveryAllowedConnectionOpensAtOnceAndTheVideoArrivesWhole) {
    tarvo_test::TempDir tmp;
    store_http_test::StoreNginx nginx(tmp.path() / "nginx", "512k");
    ASSERT_TRUE(nginx.ok());
    proxy_test::TarvoProxyOptions opts;
    opts.fast_schedule = 1;
    opts.http_max_threads = 5;
    proxy_test::TarvoProxy proxy(tmp.path() / "proxy", opts);
    ASSERT_TRUE(proxy.ok()) << proxy.log();

    const std::string video = flv_video(6 << 20, 32);
    tarvo_test::write_file(nginx.root() / "fast.flv", video);
    const std::string url = "http://127.0.0.1:" + std::to_string(nginx.port()) + "/slow/fast.flv";
    fs::path out = tmp.path() / "fast.out";
    proxy_test::CurlResult r = proxy_test::curl(proxy.port(), {"-o", out.string(), url}, 180000);
    ASSERT_EQ(r.status, 0) << proxy.log();
    EXPECT_TRUE(tarvo_test::read_file(out) == video) << "body differs";

    fs::path file =
        tmp.path() / "proxy" / "bin" / "cache" / (std::to_string(video_id(video)) + ".flv");
    ASSERT_TRUE(tarvo_test::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(60)))
        << proxy.log();
    EXPECT_TRUE(tarvo_test::read_file(file) == video) << "cache file differs";

    // Each request's span on the origin: the five allowed connections (the
    // browser's own and four ranged ones) were all open at one moment.
    std::set<std::string> connections;
    double first_end = 1e300, last_start = 0;
    int64_t served = 0;
    for (const auto& hit : nginx.hits()) {
        if (hit.uri != "/slow/fast.flv") continue;
        served += hit.bytes;
        if (!connections.insert(hit.connection).second) continue;
        first_end = std::min(first_end, hit.end);
        last_start = std::max(last_start, hit.end - hit.seconds);
    }
    EXPECT_GE(connections.size(), 5u) << proxy.log();
    EXPECT_LT(last_start, first_end) << "a connection opened only after another had ended";
    EXPECT_LE(served, static_cast<int64_t>(video.size()) * 105 / 100);
}

}  // namespace
