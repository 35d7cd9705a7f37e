// A large video fetched through the real tarvoproxy: the proxy diverts it,
// downloads it over several range connections from a rate-limited nginx,
// feeds curl from the growing cache file and keeps the finished "<id>.flv".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accel_support.h"
#include "harness.h"
#include "platform/process.h"
#include "store_http_harness.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using accel_test::flv_video;
using accel_test::header_lines;
using accel_test::video_id;

class AccelE2E : public ::testing::Test {
  protected:
    void SetUp() override {
        nginx_ = std::make_unique<store_http_test::StoreNginx>(tmp_.path() / "nginx", "512k");
        ASSERT_TRUE(nginx_->ok());
        proxy_ = std::make_unique<proxy_test::TarvoProxy>(tmp_.path() / "proxy");
        ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    }
    void TearDown() override {
        proxy_.reset();
        nginx_.reset();
    }

    fs::path cache() const { return tmp_.path() / "proxy" / "bin" / "cache"; }
    fs::path cached(const std::string& body) const {
        return cache() / (std::to_string(video_id(body)) + ".flv");
    }
    std::string url(const std::string& where, const std::string& name) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + "/" + where + "/" + name;
    }
    std::string put(const std::string& name, const std::string& body) {
        tarvo_test::write_file(nginx_->root() / name, body);
        return name;
    }

    tarvo_test::TempDir tmp_;
    std::unique_ptr<store_http_test::StoreNginx> nginx_;
    std::unique_ptr<proxy_test::TarvoProxy> proxy_;
};

TEST_F(AccelE2E, VideoArrivesWholeOverSeveralRangeConnectionsAndStaysInTheCache) {
    const std::string video = flv_video(6 << 20, 16);
    put("clip.flv", video);
    fs::path out = tmp_.path() / "clip.out";
    fs::path head = tmp_.path() / "clip.head";
    proxy_test::CurlResult r = proxy_test::curl(
        proxy_->port(), {"-D", head.string(), "-o", out.string(), url("slow", "clip.flv")}, 180000);
    ASSERT_EQ(r.status, 0) << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(out) == video) << "body differs";

    // The browser sees the server's header: the same fields with the same
    // values (the date aside), as the server gave them to the proxy.
    fs::path direct = tmp_.path() / "direct.head";
    ASSERT_EQ(proxy_test::curl(0, {"-D", direct.string(), "-o", "/dev/null", "-H",
                                   "Connection: close", url("files", "clip.flv")})
                  .status,
              0);
    EXPECT_EQ(header_lines(tarvo_test::read_file(head)),
              header_lines(tarvo_test::read_file(direct)));

    // The rename follows the last write, which may come after curl's last byte.
    fs::path file = cached(video);
    ASSERT_TRUE(tarvo_test::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(60)))
        << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(file) == video) << "cache file differs";
    // The finished file is handed to the shared resource list; with no
    // session server logged in here, the list refuses it and says so.
    EXPECT_TRUE(tarvo_test::wait_until(
        [&] { return proxy_->log().find("add_rc_thread(") != std::string::npos; },
        std::chrono::seconds(60)))
        << proxy_->log();

    std::set<std::string> connections;
    int ranged = 0;
    int64_t served = 0;
    for (const auto& hit : nginx_->hits()) {
        if (hit.uri != "/slow/clip.flv") continue;
        connections.insert(hit.connection);
        served += hit.bytes;
        if (hit.status == 206) ranged++;
    }
    EXPECT_GE(connections.size(), 2u);
    EXPECT_GE(ranged, 1);
    EXPECT_LE(served, static_cast<int64_t>(video.size()) * 105 / 100);
}

// Browsers asking for the same video while it downloads share its entry:
// the origin serves it about once, and everyone gets the same bytes.
TEST_F(AccelE2E, ThreeBrowsersOnOneVideoShareOneDownload) {
    // Each later browser's own request still reaches the origin, which sends
    // the prefetch and what fits in the socket buffers before the proxy hangs
    // up: 12 MiB leaves that well inside the 5 percent.
    const std::string video = flv_video(12 << 20, 3);
    put("shared.flv", video);
    std::vector<fs::path> outs;
    for (int i = 0; i < 3; i++) outs.push_back(tmp_.path() / ("shared" + std::to_string(i)));
    std::vector<std::thread> browsers;
    std::atomic<int> failed{0};
    for (int i = 0; i < 3; i++) {
        if (i > 0) {
            // The next browser comes once the one before it is being fed.
            ASSERT_TRUE(tarvo_test::wait_until(
                [&] {
                    std::error_code ec;
                    return fs::file_size(outs[i - 1], ec) > 200000 && !ec;
                },
                std::chrono::seconds(60)));
        }
        browsers.emplace_back([&, i] {
            auto r = proxy_test::curl(proxy_->port(),
                                      {"-o", outs[i].string(), url("slow", "shared.flv")}, 180000);
            if (r.status != 0) failed++;
        });
    }
    for (auto& b : browsers) b.join();
    ASSERT_EQ(failed.load(), 0) << proxy_->log();
    for (const auto& out : outs) EXPECT_TRUE(tarvo_test::read_file(out) == video) << out;

    int64_t served = 0;
    for (const auto& hit : nginx_->hits())
        if (hit.uri == "/slow/shared.flv") served += hit.bytes;
    EXPECT_LE(served, static_cast<int64_t>(video.size()) * 105 / 100);
}

// A proxy killed mid-download leaves its ".part" with the progress trailer;
// the next proxy on the same cache folder fetches only what is missing.
TEST_F(AccelE2E, KilledHalfWayTheNextProxyFetchesOnlyTheRest) {
    const std::string video = flv_video(12 << 20, 7);
    put("resume.flv", video);
    fs::path first = tmp_.path() / "resume.first";
    std::thread browser([&] {
        proxy_test::curl(proxy_->port(), {"-o", first.string(), url("slow", "resume.flv")}, 180000);
    });
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(first, ec) > (5u << 20) && !ec;
        },
        std::chrono::seconds(120)));
    platform::process_terminate(proxy_->pid());
    browser.join();
    ASSERT_TRUE(fs::exists(cached(video).string() + ".part"));
    ASSERT_FALSE(fs::exists(cached(video)));
    // nginx numbers its connections in order: those after a probe made now
    // belong to the second proxy, whenever the first one's get logged.
    put("probe.txt", "probe");
    ASSERT_EQ(proxy_test::curl(0, {"-o", "/dev/null", url("files", "probe.txt")}).status, 0);
    long probe = -1;
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] {
            for (const auto& hit : nginx_->hits())
                if (hit.uri == "/files/probe.txt") probe = std::stol(hit.connection);
            return probe >= 0;
        },
        std::chrono::seconds(30)));

    proxy_ = std::make_unique<proxy_test::TarvoProxy>(tmp_.path() / "proxy");
    ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    fs::path second = tmp_.path() / "resume.second";
    ASSERT_EQ(
        proxy_test::curl(proxy_->port(), {"-o", second.string(), url("slow", "resume.flv")}, 180000)
            .status,
        0)
        << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(second) == video) << "resumed body differs";
    ASSERT_TRUE(
        tarvo_test::wait_until([&] { return fs::exists(cached(video)); }, std::chrono::seconds(60)))
        << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(cached(video)) == video) << "cache file differs";

    int64_t again = 0;
    for (const auto& hit : nginx_->hits())
        if (hit.uri == "/slow/resume.flv" && std::stol(hit.connection) > probe) again += hit.bytes;
    EXPECT_LT(again, static_cast<int64_t>(video.size()) - (2 << 20))
        << "the second proxy fetched what the first had saved";
}

// What is not diverted reaches curl relayed and never lands in the cache; an
// exchange that is diverted leaves its file there.
TEST_F(AccelE2E, OnlyLargeWholeGetsAreDiverted) {
    struct Case {
        const char* name;
        std::size_t size;
        std::vector<std::string> args;
        bool cached;
        const char* ext = ".flv";
    };
    const Case cases[] = {
        {"one byte short", 1048575, {}, false},
        {"exactly the minimum", 1048576, {}, true},
        {"request with Range", 1048577, {"-r", "0-"}, false},
        {"HEAD", 1048578, {"-I"}, false},
        // Neither the name nor the type (application/octet-stream) says
        // video: the FLV header alone makes it saved.
        {"FLV body under another name", 1048579, {}, true, ".bin"},
    };
    for (const Case& c : cases) {
        const std::string video = flv_video(c.size, static_cast<uint32_t>(c.size));
        std::string name = put("v" + std::to_string(c.size) + c.ext, video);
        fs::path out = tmp_.path() / (name + ".out");
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-o", out.string(), url("files", name)});
        ASSERT_EQ(proxy_test::curl(proxy_->port(), args).status, 0) << c.name;
        if (c.args.empty() || c.args[0] != "-I") {
            EXPECT_TRUE(tarvo_test::read_file(out) == video) << c.name;
        }
        if (c.cached) {
            EXPECT_TRUE(tarvo_test::wait_until([&] { return fs::exists(cached(video)); },
                                               std::chrono::seconds(60)))
                << c.name;
            EXPECT_TRUE(tarvo_test::read_file(cached(video)) == video) << c.name;
        } else {
            // A diverted exchange serves all but its first 102400 bytes from
            // the cache file, so after curl's last byte its absence holds.
            EXPECT_FALSE(fs::exists(cached(video))) << c.name;
            EXPECT_FALSE(fs::exists(cached(video).string() + ".part")) << c.name;
        }
    }
}

// Answers nginx does not give, each with a body large enough and an FLV
// header: a 302 and a 200 without "Content-Type". Both are relayed as they
// came and nothing of them is stored.
TEST_F(AccelE2E, RedirectsAndUntypedAnswersAreRelayed) {
    const std::string video = flv_video(2 << 20, 302);
    proxy_test::ScriptedServer origin([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!proxy_test::read_request(s, head, body)) return;
        const bool redirect = head.rfind("GET /302 ", 0) == 0;
        s.send_all(std::string(redirect ? "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\n"
                                          "Content-Type: video/x-flv\r\n"
                                        : "HTTP/1.1 200 OK\r\n") +
                   "Content-Length: " + std::to_string(video.size()) + "\r\n\r\n" + video);
    });
    for (const char* path : {"/302", "/untyped.flv"}) {
        fs::path out = tmp_.path() / "answer.out";
        std::string u = "http://127.0.0.1:" + std::to_string(origin.port()) + path;
        ASSERT_EQ(proxy_test::curl(proxy_->port(), {"-o", out.string(), u}).status, 0) << path;
        EXPECT_TRUE(tarvo_test::read_file(out) == video) << path;
        EXPECT_FALSE(fs::exists(cached(video))) << path;
        EXPECT_FALSE(fs::exists(cached(video).string() + ".part")) << path;
    }
}

// A page's large video whose origin redirects every ranged request to another
// service on the user's machine: the proxy's workers never reach it, curl and
// the cache get the origin's bytes over the first connection, and the user's
// cookie goes nowhere but to the origin.
TEST_F(AccelE2E, RangeRedirectsToAnotherLoopbackServiceAreRefused) {
    const std::string video = flv_video(12 << 20, 327);
    const std::string intranet_ip = store_http_test::other_loopback_ip();
    proxy_test::ScriptedServer intranet(
        [&](platform::TcpSocket& s) {
            std::string head, body;
            if (!proxy_test::read_request(s, head, body)) return;
            s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecret");
        },
        intranet_ip);
    std::atomic<int> ranged{0};
    proxy_test::ScriptedServer origin([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!proxy_test::read_request(s, head, body)) return;
        if (!proxy_test::header_value(head, "Range").empty()) {
            ranged++;
            s.send_all("HTTP/1.1 302 Found\r\nLocation: http://" + intranet_ip + ":" +
                       std::to_string(intranet.port()) +
                       "/secret.bin\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        s.send_all(
            "HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nAccept-Ranges: bytes\r\n"
            "Content-Length: " +
            std::to_string(video.size()) + "\r\nConnection: close\r\n\r\n");
        store_http_test::send_paced(s, video);
    });
    fs::path out = tmp_.path() / "video.out";
    std::string u = "http://127.0.0.1:" + std::to_string(origin.port()) + "/clip.flv";
    ASSERT_EQ(proxy_test::curl(proxy_->port(),
                               {"-o", out.string(), "-H", "Cookie: session=user-secret", u})
                  .status,
              0);
    EXPECT_TRUE(tarvo_test::read_file(out) == video);
    EXPECT_GE(ranged.load(), 1) << "no worker asked for a range";
    EXPECT_EQ(intranet.accepted(), 0) << "a worker reached the other loopback service";
    EXPECT_TRUE(
        tarvo_test::wait_until([&] { return fs::exists(cached(video)); }, std::chrono::seconds(60)))
        << proxy_->log();
    EXPECT_TRUE(tarvo_test::read_file(cached(video)) == video);
}

}  // namespace
