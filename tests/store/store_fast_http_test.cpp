// The fast schedule against a real nginx: a worker done with its range asks
// for the next one on the same kept-alive connection, and the browser's own
// connection keeps its stretch. And against a small origin that holds one
// connection: its range goes to a new connection while the others still read.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "../e2e/proxy/harness.h"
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

// Plays browser `o` through a store on `cache` with the fast schedule: the
// browser must get `body`, and so must the cache file once the download has
// ended. `browser_done` runs as soon as the browser has had its bytes.
void fetch_fast(
    const std::string& cache, const BrowserOptions& o, const std::string& body,
    const std::function<void()>& browser_done = [] {}) {
    {
        Store store(cache);
        store.base()->fast_schedule = 1;
        Browser b(store, o);
        b.start();
        ASSERT_TRUE(b.wait_done(120));
        EXPECT_EQ(b.result(), 0);
        EXPECT_TRUE(b.body() == body) << "the browser's bytes differ from the origin's";
        browser_done();
        ASSERT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(store.base()) == 0; },
                                           std::chrono::seconds(60)));
    }
    EXPECT_TRUE(read_file(cache_path(cache, o.id)) == body);
}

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
    BrowserOptions o;
    o.port = nginx.port();
    o.path = "/slow/f.bin";
    o.template_path = "/files/f.bin";
    o.id = "3201";
    o.max_thread = 2;
    ASSERT_NO_FATAL_FAILURE(fetch_fast(cache, o, body));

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

// An origin that serves `body` at about 3 MB/s a connection, one request a
// connection, except its first ranged request: that one gets its answer's
// header and then, until release(), not a byte or (`trickle`) one byte a
// second. Every ranged request is recorded: its range, when it came and when
// its last byte went.
class HoldingOrigin {
  public:
    using Clock = std::chrono::steady_clock;
    struct Ask {
        int64_t from = 0, to = 0;  // inclusive, as asked
        Clock::time_point came, done = Clock::time_point::max();
    };
    HoldingOrigin(const std::string& body, bool trickle)
        : body_(body), trickle_(trickle), server_([this](platform::TcpSocket& s) { serve(s); }) {}
    ~HoldingOrigin() { release(); }
    int port() const { return server_.port(); }
    void release() { released_ = true; }
    std::vector<Ask> asks() {
        std::lock_guard<std::mutex> lock(mu_);
        return asks_;
    }

  private:
    void serve(platform::TcpSocket& s) {
        std::string head, rest;
        if (!proxy_test::read_request(s, head, rest)) return;
        const std::string range = proxy_test::header_value(head, "Range");
        const std::string size = std::to_string(body_.size());
        if (range.empty()) {
            s.send_all("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: " + size +
                       "\r\nConnection: close\r\n\r\n");
            send_paced(s, body_);
            return;
        }
        Ask ask;
        ask.came = Clock::now();
        long long a = 0, z = 0;
        std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &z);
        ask.from = a;
        ask.to = z;
        std::size_t n;
        {
            std::lock_guard<std::mutex> lock(mu_);
            n = asks_.size();
            asks_.push_back(ask);
        }
        s.send_all(
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Range: bytes " +
            std::to_string(a) + "-" + std::to_string(z) + "/" + size +
            "\r\nContent-Length: " + std::to_string(z - a + 1) + "\r\nConnection: close\r\n\r\n");
        if (n == 0) {
            for (int64_t at = a, tick = 0; !released_; tick++) {
                if (trickle_ && tick % 50 == 0 && at <= z &&
                    s.send_all(body_.data() + at++, 1) != 0)
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            return;
        }
        if (send_paced(s, body_.substr(static_cast<std::size_t>(a),
                                       static_cast<std::size_t>(z - a + 1))) != 0)
            return;
        std::lock_guard<std::mutex> lock(mu_);
        asks_[n].done = Clock::now();
    }
    std::string body_;
    bool trickle_;
    std::atomic<bool> released_{false};
    std::mutex mu_;
    std::vector<Ask> asks_;
    proxy_test::ScriptedServer server_;
};

// A connection that brings nothing, or next to nothing, while the others
// bring their ranges does not keep its range until another connection comes
// free: a new connection asks for it while every other one is still in the
// first half of its first range, and the browser gets the origin's bytes.
TEST(FastHttpStore, AConnectionFarBehindIsReplacedWhileTheOthersStillRead) {
    struct Case {
        const char* what;
        bool trickle;
    } cases[] = {{"nothing after its header", false}, {"one byte a second", true}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string cache = dir.file("cache");
        fs::create_directories(cache);
        store_test::LogCapture log(dir.file("store.log"));
        const std::string body = pattern_bytes(static_cast<std::size_t>(24 * kMiB), 11 + n);
        HoldingOrigin origin(body, c.trickle);
        BrowserOptions o;
        o.port = origin.port();
        o.path = "/v.flv";
        o.id = std::to_string(3202 + n++);
        // The held connection ends only once the browser is done, and its worker with it.
        ASSERT_NO_FATAL_FAILURE(fetch_fast(cache, o, body, [&] { origin.release(); }));

        std::vector<HoldingOrigin::Ask> asks = origin.asks();
        ASSERT_GE(asks.size(), 3u);
        const HoldingOrigin::Ask held = asks[0];
        std::size_t again = 0;
        for (std::size_t i = 1; i < asks.size() && again == 0; i++)
            if (asks[i].from <= held.from && held.from <= asks[i].to) again = i;
        ASSERT_NE(again, 0u) << "nobody asked again for the held range";
        // Not a free connection's next range: asked before any other
        // connection had brought half of its own.
        for (std::size_t i = 1; i < again; i++)
            EXPECT_LT(asks[again].came, asks[i].came + (asks[i].done - asks[i].came) / 2)
                << "the held range waited for connection " << i;
        EXPECT_NE(log.text().find("goes to a new connection"), std::string::npos);
    }
}

}  // namespace
