// The store against origins that misbehave and cache folders that fail: the
// browser must never be worse off than with a direct fetch of the same
// origin. Origins are small raw-socket servers on loopback, paced by the
// test; the cache folder's faults are tmpfs mounts (root only).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "../e2e/proxy/harness.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_file.h"
#include "store/store_range.h"
#include "store/store_stat.h"
#include "store_http_harness.h"
#include "store_test_util.h"

using namespace store_http_test;
using store_test::LogCapture;
using tarvo_test::pattern_bytes;
using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kMiB = 1 << 20;
constexpr int kStallGiveUp = 90;  // seconds a stalled range keeps its connection

// One origin, paced per connection. The first (unranged) answer announces
// `announced` bytes and sends the real body; ranged answers follow `mode`.
struct PacedOrigin {
    enum Mode {
        honest,      // every range as asked, paced
        stall_once,  // the first ranged answer sends one byte a second, then hangs up
        empty_tail,  // ranges past the real body: 206 with no byte
        honest_416,  // ranges told the truth: 416 past the end, the real total
        empty_all,   // every range: 206 with the right Content-Range and no byte
    };
    PacedOrigin(const std::string& body, int64_t announced, Mode mode, int64_t rate)
        : body_(body),
          announced_(announced),
          mode_(mode),
          rate_(rate),
          server_([this](platform::TcpSocket& s) { serve(s); }) {}
    ~PacedOrigin() { stop_ = true; }
    int port() const { return server_.port(); }
    int requests() const { return requests_.load(); }
    int ranged() const { return ranged_.load(); }
    Clock::time_point last_sent() const { return last_sent_.load(); }

  private:
    // Sends [from, to) of the real body at the origin's rate; false when the
    // peer went. Every piece stamps the time of the last real byte sent.
    bool paced(platform::TcpSocket& s, int64_t from, int64_t to) {
        constexpr int64_t kPiece = 16384;
        auto start = Clock::now();
        for (int64_t at = from; at < to && !stop_; at += kPiece) {
            int64_t n = std::min(kPiece, to - at);
            if (s.send_all(body_.data() + at, static_cast<std::size_t>(n)) != 0) return false;
            last_sent_ = Clock::now();
            if (at + n >= to) break;  // the last byte is out: no pause after it
            auto due = start + std::chrono::microseconds((at + n - from) * 1000000 / rate_);
            std::this_thread::sleep_until(due);
        }
        return true;
    }
    void serve(platform::TcpSocket& s) {
        std::string head, rest;
        if (!proxy_test::read_request(s, head, rest)) return;
        requests_++;
        const int64_t real = static_cast<int64_t>(body_.size());
        std::string range = proxy_test::header_value(head, "Range");
        if (range.empty()) {
            s.send_all("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\nContent-Length: " +
                       std::to_string(announced_) + "\r\nConnection: close\r\n\r\n");
            paced(s, 0, real);
            return;
        }
        int nth = ranged_++;
        long long a = 0, b = 0;
        std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b);
        int64_t total = mode_ == honest_416 ? real : announced_;
        if (mode_ == honest_416 && a >= real) {
            s.send_all("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                       std::to_string(real) + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        int64_t last = mode_ == honest_416 ? std::min<int64_t>(b, real - 1) : b;
        s.send_all(
            "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\nContent-Range: "
            "bytes " +
            std::to_string(a) + "-" + std::to_string(last) + "/" + std::to_string(total) +
            "\r\nContent-Length: " + std::to_string(last - a + 1) +
            "\r\nConnection: close\r\n\r\n");
        if (mode_ == empty_all) return;
        if (mode_ == stall_once && nth == 0) {
            // The hang-up ends a run whose stall nobody takes back with a
            // failure soon after the bounds, not with a browser fed a byte a
            // second until the test's time-out.
            auto give_up = Clock::now() + std::chrono::seconds(kStallGiveUp);
            for (int64_t at = a; at <= last && !stop_ && Clock::now() < give_up; at++) {
                if (s.send_all(body_.data() + at, 1) != 0) return;
                std::this_thread::sleep_for(std::chrono::seconds(1));
            }
            return;
        }
        paced(s, a, std::min<int64_t>(last + 1, real));
    }
    std::string body_;
    int64_t announced_;
    Mode mode_;
    int64_t rate_;
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::atomic<int> ranged_{0};
    std::atomic<Clock::time_point> last_sent_{Clock::time_point{}};
    proxy_test::ScriptedServer server_;
};

struct FaultFixture : ::testing::Test {
    TempDir dir;
    std::unique_ptr<LogCapture> log;
    std::string cache;
    int fds_before = 0;
    void SetUp() override {
        cache = dir.file("cache");
        fs::create_directories(cache);
        log = std::make_unique<LogCapture>(dir.file("store.log"));
        fds_before = open_fds();
    }
    void TearDown() override { EXPECT_EQ(open_fds(), fds_before); }

    struct Run {
        std::string got;
        double seconds = 0;
        Clock::time_point ended;
    };
    Run fetch(int port, const std::string& id, const std::string& path = "/v.flv",
              int can_save = 1) {
        Run r;
        auto start = Clock::now();
        Store store(cache);
        BrowserOptions o;
        o.port = port;
        o.path = path;
        o.id = id;
        o.can_save = can_save;
        Browser b(store, o);
        b.start();
        EXPECT_TRUE(b.wait_done(180)) << id;
        r.ended = Clock::now();
        r.seconds = std::chrono::duration<double>(r.ended - start).count();
        r.got = b.body();
        EXPECT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(store.base()) == 0; },
                                           std::chrono::seconds(60)))
            << id;
        return r;
    }
};

// A range connection that sends one byte a second while the browser waits on
// it is cut once its rate stays under a tenth of the others' for a window,
// and its range goes to a new connection: the browser is held about a window
// longer than without the stall, never for the days that range would take.
// The download is relayed without saving it, so the rule that stops a saved
// download's workers far ahead of the browser cannot take the range back
// first: only the stall rule frees the browser. The bound is counted in
// windows past the same download without the stall, since either run's own
// length follows the machine's speed; a miss of the stall at one window's
// end is caught at the next.
TEST_F(FaultFixture, StalledRangeIsTakenBackAndTheBrowserIsNotHeld) {
    std::string body = pattern_bytes(12 * kMiB, 31);
    double plain = 0;
    struct Case {
        const char* name;
        PacedOrigin::Mode mode;
    } cases[] = {{"no stall", PacedOrigin::honest},
                 {"one range at 1 byte/s", PacedOrigin::stall_once}};
    int n = 0;
    for (const auto& c : cases) {
        std::string id = std::to_string(2100 + n++);
        PacedOrigin origin(body, static_cast<int64_t>(body.size()), c.mode, 512 * 1024);
        Run r = fetch(origin.port(), id, "/v.flv", 0);
        EXPECT_TRUE(r.got == body) << c.name << ": " << r.got.size();
        EXPECT_FALSE(fs::exists(cache_path(cache, id))) << c.name;
        EXPECT_FALSE(fs::exists(cache_path(cache, id) + ".part")) << c.name;
        std::printf("%s: %.1f s, %d requests\n", c.name, r.seconds, origin.requests());
        if (c.mode == PacedOrigin::honest) {
            plain = r.seconds;
            EXPECT_EQ(log->count("stalled at"), 0) << log->text();
        } else {
            EXPECT_LE(r.seconds, plain + 3 * STORE_STALL_WINDOW) << c.name;
            EXPECT_EQ(log->count("stalled at"), 1) << log->text();
        }
    }
}

// An origin whose bytes end before its Content-Length: the browser gets the
// bytes that exist and its connection ends soon after the last of them, as a
// direct fetch ends; the origin is not asked in a loop. And an origin whose
// every range is empty is asked a bounded number of times while the first
// connection carries the whole body.
TEST_F(FaultFixture, MissingBytesEndTheBodyInsteadOfRetryingForever) {
    const int64_t real = 6 * kMiB;
    std::string body = pattern_bytes(real, 32);
    struct Case {
        const char* name;
        int64_t announced;
        PacedOrigin::Mode mode;
        int64_t rate;
        bool complete;  // the browser gets the whole announced body
    } cases[] = {
        {"long Content-Length, empty ranges past the end", real + 3 * kMiB, PacedOrigin::empty_tail,
         kMiB, false},
        {"long Content-Length, honest ranges", real + 3 * kMiB, PacedOrigin::honest_416, kMiB,
         false},
        {"every range empty", real, PacedOrigin::empty_all, 224 * 1024, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = std::to_string(2200 + n++);
        PacedOrigin origin(body, c.announced, c.mode, c.rate);
        Run r = fetch(origin.port(), id);
        EXPECT_TRUE(r.got == body) << c.name << ": " << r.got.size() << " bytes";
        double after_last = std::chrono::duration<double>(r.ended - origin.last_sent()).count();
        std::printf("%s: %.1f s, %.1f s after the last byte, %d requests (%d ranged)\n", c.name,
                    r.seconds, after_last, origin.requests(), origin.ranged());
        EXPECT_LE(after_last, 30) << c.name;
        EXPECT_LE(origin.requests(), 40) << c.name;
        if (c.complete) {
            EXPECT_TRUE(read_file(cache_path(cache, id)) == body) << c.name;
        } else {
            EXPECT_FALSE(fs::exists(cache_path(cache, id))) << c.name;
        }
    }
}

// Mounts a tmpfs of `size` on `path` (read-only when asked); false when this
// process may not mount.
bool mount_tmpfs(const std::string& path, const std::string& size, bool read_only) {
    fs::create_directories(path);
    std::string cmd = "mount -t tmpfs -o size=" + size + (read_only ? ",ro" : "") + " tmpfs '" +
                      path + "' 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

void unmount(const std::string& path) {
    std::string cmd = "umount '" + path + "' 2>/dev/null";
    (void)std::system(cmd.c_str());
}

// The store cannot hold the download: the browser still gets every byte,
// relayed from upstream. A deleted folder is made again.
TEST_F(FaultFixture, CacheFolderFaultsNeverCutTheBrowser) {
    std::string body = pattern_bytes(4 * kMiB, 33);
    struct Case {
        const char* name;
        bool needs_mount;
        const char* size;
        bool read_only;
        bool cached;  // the download still lands in the cache
    } cases[] = {
        {"folder deleted", false, "", false, true},
        {"folder read-only", true, "8m", true, false},
        {"disk full after the space check", true, "1m", false, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        std::string id = std::to_string(2300 + n++);
        std::string folder = dir.file(std::string("c") + std::to_string(n));
        cache = folder;
        if (c.needs_mount) {
            if (geteuid() != 0 || !mount_tmpfs(folder, c.size, c.read_only)) {
                std::printf("%s: skipped, cannot mount a tmpfs here\n", c.name);
                continue;
            }
        }
        PacedOrigin origin(body, static_cast<int64_t>(body.size()), PacedOrigin::honest, 16 * kMiB);
        if (!c.needs_mount) fs::remove_all(folder);
        Run r = fetch(origin.port(), id);
        EXPECT_TRUE(r.got == body) << c.name << ": " << r.got.size() << " bytes";
        EXPECT_EQ(fs::exists(cache_path(folder, id)), c.cached) << c.name;
        if (c.cached) {
            EXPECT_TRUE(read_file(cache_path(folder, id)) == body) << c.name;
        }
        if (c.needs_mount) unmount(folder);
    }
    EXPECT_NE(log->text().find("relaying from upstream"), std::string::npos) << log->text();
}

// A ".part" whose trailer was edited so that its checksum still holds (one
// range's end raised by 16 KiB, its unused copy lowered as much) but its total
// no longer matches: the resume trusts none of it and fetches the file again,
// so the zeros behind the forged range never reach the browser or the cache.
TEST_F(FaultFixture, ForgedTrailerTotalIsRefusedAndTheFileFetchedAgain) {
    const int64_t len = 4 * kMiB;
    std::string body = pattern_bytes(len, 34);
    const std::string id = "2401";
    const std::string part = cache_path(cache, id) + ".part";
    std::string on_disk = body;
    std::fill(on_disk.begin() + 200000, on_disk.begin() + 300000, '\0');
    write_file(part, on_disk);
    {
        store_test::TestCtrl t;
        STORE_CTRL_ENTRY* e = store_test::make_entry(t.ctrl, id, cache_path(cache, id), 5, len);
        ASSERT_EQ(store_file_check(e), STORE_FILE_PARTIAL);
        store_range_set_insert(e->ranges, 0, 200000);
        store_range_set_insert(e->ranges, 250000, 280000);
        ASSERT_EQ(store_stat_log(e), 0);
        store_test::drop_entry(e);
    }
    std::string file = read_file(part);
    ASSERT_EQ(file.size(), static_cast<std::size_t>(len + 3 * STORE_STAT_RECORD));
    // Second record: the end read back at 24 grows, the unused end at 16 shrinks.
    auto shift = [&](std::size_t at, int delta) {
        uint64_t v = 0;
        for (int i = 7; i >= 0; i--) v = v << 8 | static_cast<unsigned char>(file[at + i]);
        v = static_cast<uint64_t>(static_cast<int64_t>(v) + delta);
        for (int i = 0; i < 8; i++) file[at + i] = static_cast<char>(v >> (8 * i));
    };
    const std::size_t rec = static_cast<std::size_t>(len) + STORE_STAT_RECORD;
    shift(rec + 24, 16384);
    shift(rec + 16, -16384);
    write_file(part, file);

    PacedOrigin origin(body, len, PacedOrigin::honest, 16 * kMiB);
    Run r = fetch(origin.port(), id);
    EXPECT_TRUE(r.got == body) << r.got.size() << " bytes";
    EXPECT_TRUE(read_file(cache_path(cache, id)) == body);
    EXPECT_NE(log->text().find("!= sum of ranges("), std::string::npos) << log->text();
}

}  // namespace
