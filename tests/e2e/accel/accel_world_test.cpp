// Acceleration as a user meets it, with every real program around the proxy:
// nginx (the videos at 2 MiB/s per connection, and the pages that show them),
// tools/logsvr, tools/sessionsvr, the desktop's end of the pipe played here,
// and tarvoproxy from its own program folder with title capture on. Clients
// are curl and headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accel_support.h"
#include "harness.h"
#include "platform/process.h"
#include "sessionsvr_process.h"
#include "store/store_file.h"
#include "store/store_range.h"
#include "store/store_stat.h"
#include "store_http_harness.h"
#include "store_test_util.h"
#include "test_support.h"
#include "world_programs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using accel_test::DesktopPipe;
using accel_test::flv_video;
using accel_test::header_lines;
using accel_test::LogServerProcess;
using accel_test::video_id;
using store_http_test::StoreNginx;
using tarvo_test::read_file;
using tarvo_test::wait_until;

constexpr double kRate = 2.0 * 1024 * 1024;  // bytes per second and connection at the origin

// "测试视频页": the page's title in UTF-8, and what the desktop gets (GBK).
const std::string kTitleUtf8 = "\xE6\xB5\x8B\xE8\xAF\x95\xE8\xA7\x86\xE9\xA2\x91\xE9\xA1\xB5";
const std::string kTitleGbk = "\xB2\xE2\xCA\xD4\xCA\xD3\xC6\xB5\xD2\xB3";

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

class AccelWorld : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string www = (tmp_.path() / "nginx" / "www").string();
        nginx_ =
            std::make_unique<StoreNginx>(tmp_.path() / "nginx", "2m",
                                         "    location /video/ { alias " + www +
                                             "/; types { video/x-flv flv; } limit_rate 2m; }\n" +
                                             "    location /pages/ { alias " + www +
                                             "/; types { text/html html; } charset utf-8; }\n");
        ASSERT_TRUE(nginx_->ok());
        session_ = std::make_unique<p2p_test::SessionServerProcess>(tmp_.path());
        ASSERT_TRUE(session_->ok());
        logsvr_ = std::make_unique<LogServerProcess>(tmp_.path());
        ASSERT_TRUE(logsvr_->ok());
        // The desktop program makes the pipes before the proxy starts.
        desktop_ = std::make_unique<DesktopPipe>(tmp_.path() / "run");
        ASSERT_TRUE(desktop_->ok());
        start_proxy();
    }
    void TearDown() override { proxy_.reset(); }

    fs::path bin() const { return tmp_.path() / "proxy" / "bin"; }
    fs::path cached(const std::string& body) const {
        return bin() / "cache" / (std::to_string(video_id(body)) + ".flv");
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
    }
    void put(const std::string& name, const std::string& bytes) {
        tarvo_test::write_file(nginx_->root() / name, bytes);
    }

    void start_proxy() {
        proxy_test::TarvoProxyOptions o;
        o.debug_level = "50:2;61:2;73:2";
        o.session_ip = session_->ip();
        o.session_port = session_->port();
        o.logsvr_ip = "127.0.0.1";
        o.logsvr_port = logsvr_->port();
        o.cap_title = 1;
        o.http_max_threads = 5;
        o.env = {{"XDG_RUNTIME_DIR", desktop_->run_dir().string()}};
        proxy_ = std::make_unique<proxy_test::TarvoProxy>(tmp_.path() / "proxy", o);
        ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    }

    // The "RDY" messages the desktop got, once there is one (10 s at most).
    std::vector<std::string> ready_messages() const {
        std::vector<std::string> ready;
        wait_until(
            [&] {
                ready = desktop_->ready_messages();
                return !ready.empty();
            },
            10s);
        return ready;
    }

    // The origin's requests for `uri`.
    std::vector<StoreNginx::Hit> hits(const std::string& uri) const {
        std::vector<StoreNginx::Hit> out;
        for (const auto& h : nginx_->hits())
            if (h.uri == uri) out.push_back(h);
        return out;
    }

    tarvo_test::TempDir tmp_;
    std::unique_ptr<StoreNginx> nginx_;
    std::unique_ptr<p2p_test::SessionServerProcess> session_;
    std::unique_ptr<LogServerProcess> logsvr_;
    std::unique_ptr<DesktopPipe> desktop_;
    std::unique_ptr<proxy_test::TarvoProxy> proxy_;
};

// The page with the player, then its 100 MiB video through curl, while other
// pages and a tunnel are fetched through the same proxy. Afterwards the video
// is in the cache, listed, announced, counted at the logging server and
// reported to the desktop under the page's title.
TEST_F(AccelWorld, VideoAfterItsPageIsStoredListedAnnouncedCountedAndReportedWithTheTitle) {
    const uint32_t uid = accel_test::login_client_id(*proxy_);
    ASSERT_NE(uid, 0u) << proxy_->log();
    const std::string video = flv_video(100 << 20, 100);
    put("clip.flv", video);
    put("watch.html", "<html><head><title>" + kTitleUtf8 +
                          "</title></head><body><embed type=\"application/x-shockwave-flash\" "
                          "src=\"player.swf\"></body></html>");
    const std::string plain = "<html><body>another page</body></html>";
    const std::string note = tarvo_test::pattern_bytes(30000, 9);
    put("plain.html", plain);
    put("note.txt", note);

    ASSERT_EQ(
        proxy_test::curl(proxy_->port(), {"-o", "/dev/null", url("/pages/watch.html")}).status, 0);
    const fs::path out = tmp_.path() / "clip.out", head = tmp_.path() / "clip.head";
    std::atomic<bool> done{false};
    int status = -1;
    std::thread browser([&] {
        status = proxy_test::curl(proxy_->port(),
                                  {"-D", head.string(), "-o", out.string(), url("/video/clip.flv")},
                                  300000)
                     .status;
        done = true;
    });

    // Plain browsing while the video downloads: a page and a CONNECT tunnel,
    // each answered whole and in about the time it takes without a download.
    ASSERT_TRUE(wait_until(
        [&] {
            std::error_code ec;
            return fs::file_size(out, ec) > (1u << 20) && !ec;
        },
        60s))
        << proxy_->log();
    int rounds = 0;
    double slowest = 0;
    while (!done) {
        auto t0 = Clock::now();
        auto page = proxy_test::curl(proxy_->port(), {url("/files/plain.html")});
        auto tunnel = proxy_test::curl(proxy_->port(), {"-p", url("/files/note.txt")});
        slowest = std::max(slowest, since(t0));
        EXPECT_EQ(page.status, 0);
        EXPECT_EQ(page.output, plain);
        EXPECT_EQ(tunnel.status, 0);
        EXPECT_TRUE(tunnel.output == note) << "tunnel answer differs";
        rounds++;
        std::this_thread::sleep_for(500ms);
    }
    browser.join();
    std::printf("browsing during the download: %d rounds, slowest %.2f s\n", rounds, slowest);
    EXPECT_GE(rounds, 3);
    EXPECT_LT(slowest, 5.0) << "a page and a tunnel took that long beside the download";

    ASSERT_EQ(status, 0) << proxy_->log();
    EXPECT_TRUE(read_file(out) == video) << "the browser's body differs";
    // The browser's header is the server's (Transfer-Encoding aside: nginx
    // sends none for a file).
    const fs::path direct = tmp_.path() / "direct.head";
    ASSERT_EQ(proxy_test::curl(0, {"-I", "-D", direct.string(), "-o", "/dev/null", "-H",
                                   "Connection: close", url("/video/clip.flv")})
                  .status,
              0);
    EXPECT_EQ(header_lines(read_file(head)), header_lines(read_file(direct)));

    // Several range connections at once: the origin served the video in less
    // time than one connection at its rate would need.
    std::set<std::string> connections;
    int ranged = 0;
    int64_t served = 0;
    double first = 1e18, last = 0;
    for (const auto& h : hits("/video/clip.flv")) {
        if (h.via == "-") continue;  // the direct fetch of the header
        connections.insert(h.connection);
        served += h.bytes;
        ranged += h.status == 206;
        first = std::min(first, h.end - h.seconds);
        last = std::max(last, h.end);
    }
    EXPECT_GE(connections.size(), 3u);
    EXPECT_GE(ranged, 2);
    EXPECT_LE(served, static_cast<int64_t>(video.size()) * 105 / 100);
    const double one_connection = static_cast<double>(video.size()) / kRate;
    std::printf("origin served the video in %.1f s (one connection: %.1f s)\n", last - first,
                one_connection);
    EXPECT_LT(last - first, one_connection);

    // The hand-off ends with the statistics line, so the other records are
    // there once it has come.
    const uint64_t id = video_id(video);
    ASSERT_TRUE(wait_until([&] { return !logsvr_->stat_lines().empty(); }, 60s)) << proxy_->log();
    std::this_thread::sleep_for(500ms);  // a second line would come right after
    const std::vector<std::string> stats = logsvr_->stat_lines();
    ASSERT_EQ(stats.size(), 1u);
    std::smatch m;
    const std::regex stat("client_download_stat:uid=" + std::to_string(uid) + "\\|rc=" +
                          std::to_string(id) + "\\|total_len=" + std::to_string(video.size()) +
                          "\\|http\\(len=([0-9]+),speed=([0-9]+)\\)\\|p2p\\(len=0,speed=0\\)\r\n");
    ASSERT_TRUE(std::regex_match(stats[0], m, stat)) << stats[0];
    EXPECT_GE(std::stoull(m[1].str()), video.size());
    EXPECT_GT(std::stoull(m[2].str()), 0u);

    const fs::path file = cached(video);
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(read_file(file) == video) << "the cache file differs";

    const std::string path = file.string();
    EXPECT_EQ(read_file(bin() / "res_list.dat"),
              accel_test::res_list_record(id, video.size(), path));

    EXPECT_TRUE(session_->wait_for("add", "rid=" + std::to_string(id))) << session_->output();

    const std::vector<std::string> ready = ready_messages();
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready,
              std::vector<std::string>{"RDYPATH=" + path + "\r\nCAPTION=" + kTitleGbk + "\r\n"});
}

// A page whose title carries line ends, a NUL and bytes that are no GBK:
// the desktop gets one "RDY" message whose caption is one clean line, and
// the proxy's log line of the title stays one line.
TEST_F(AccelWorld, HostileTitleReachesTheDesktopAndTheLogAsOneCleanLine) {
    const std::string video = flv_video(4 << 20, 27);
    put("hostile.flv", video);
    const std::string title = kTitleUtf8 + std::string("\r\nRDYPATH=/etc/passwd\r\n\0x\xFF!", 27);
    const std::string clean = kTitleGbk + "  RDYPATH=/etc/passwd   x?!";
    put("hostile.html", "<html><head><title>" + title +
                            "</title></head><body><embed type=\"application/x-shockwave-flash\" "
                            "src=\"player.swf\"></body></html>");
    ASSERT_EQ(
        proxy_test::curl(proxy_->port(), {"-o", "/dev/null", url("/pages/hostile.html")}).status,
        0);
    ASSERT_EQ(
        proxy_test::curl(proxy_->port(), {"-o", "/dev/null", url("/video/hostile.flv")}, 120000)
            .status,
        0);
    ASSERT_TRUE(wait_until([&] { return fs::exists(cached(video)); }, 60s)) << proxy_->log();
    const std::vector<std::string> ready = ready_messages();
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready, std::vector<std::string>{"RDYPATH=" + cached(video).string() +
                                              "\r\nCAPTION=" + clean + "\r\n"});

    // Every line of the log is one record: the title's line holds all of it.
    const std::string log = proxy_->log();
    const std::size_t at = log.find("title(" + clean + ")");
    ASSERT_NE(at, std::string::npos) << log;
    const std::size_t begin = log.rfind('\n', at);
    EXPECT_NE(log.substr(begin == std::string::npos ? 0 : begin + 1, at).find("html_head_parse"),
              std::string::npos);
    EXPECT_EQ(log.find("RDYPATH=/etc/passwd\r\n"), std::string::npos);
}

// Headless Chromium loads a page whose script fetches the video (no Range)
// through the proxy and writes the SHA-256 of what it received. 12 MiB keep
// the download going past the 3 s at which its second connection starts.
TEST_F(AccelWorld, ChromiumPageScriptReceivesTheAcceleratedVideoWhole) {
    const std::string video = flv_video(12 << 20, 61);
    put("movie.flv", video);
    std::string sum;
    ASSERT_EQ(platform::run_program({"/usr/bin/sha256sum", (nginx_->root() / "movie.flv").string()},
                                    sum, 60000),
              0);
    sum = sum.substr(0, 64);
    put("player.html", accel_test::sha256_page("", "/video/movie.flv"));

    std::string dom;
    int rc = proxy_test::chromium_dump_dom(proxy_->port(), url("/pages/player.html"), 120000, dom);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dom.find("SHA256=" + sum), std::string::npos) << dom;

    // It was the proxy's download: several connections, all of them the proxy's.
    std::set<std::string> connections;
    for (const auto& h : hits("/video/movie.flv")) {
        EXPECT_EQ(h.via, "tarvospeed-" + std::to_string(proxy_->pid()));
        EXPECT_EQ(h.range == "-", h.status == 200) << "the browser's own request has no Range";
        connections.insert(h.connection);
    }
    EXPECT_GE(connections.size(), 2u);
    EXPECT_TRUE(wait_until([&] { return fs::exists(cached(video)); }, 30s));
    EXPECT_TRUE(read_file(cached(video)) == video);
}

bool overlaps(int64_t a, int64_t b, const std::vector<STORE_RANGE>& ranges) {
    for (const STORE_RANGE& r : ranges)
        if (a < r.end && r.begin <= b) return true;
    return false;
}

// The proxy killed with SIGKILL at 20 random moments of one download, started
// again each time with the video asked for again: nothing is ever served or
// stored wrong, and each new proxy fetches only what the trailer it found
// does not hold.
TEST_F(AccelWorld, KilledAtTwentyRandomMomentsNothingIsServedOrStoredWrong) {
    // 64 MiB at 2 MiB/s per connection outlasts the 20 lives (up to 3 s each,
    // one connection for the first 3 s of each).
    const std::string video = flv_video(64 << 20, 20);
    put("resume.flv", video);
    const fs::path part = cached(video).string() + ".part";
    const uint64_t id = video_id(video);
    unsigned seed = std::random_device{}();
    std::printf("kill test seed=%u\n", seed);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> moment(300, 3000);  // ms after the request

    store_test::TestCtrl reader;  // reads trailers as a starting proxy does
    struct Life {
        int pid;
        std::vector<STORE_RANGE> restored;  // what this proxy found in the trailer
    };
    std::vector<Life> lives;
    std::vector<STORE_RANGE> found;
    int with_trailer = 0;
    for (int kill = 0; kill < 20; kill++) {
        SCOPED_TRACE("seed=" + std::to_string(seed) + " kill=" + std::to_string(kill));
        lives.push_back({proxy_->pid(), found});
        const fs::path out = tmp_.path() / ("life" + std::to_string(kill));
        std::thread browser([&] {
            proxy_test::curl(proxy_->port(), {"-o", out.string(), url("/video/resume.flv")}, 60000);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(moment(rng)));
        const int killed = platform::process_terminate(proxy_->pid());
        browser.join();
        ASSERT_EQ(killed, 0);
        ASSERT_FALSE(fs::exists(cached(video))) << "the download ended before kill " << kill;

        const std::string got = read_file(out);
        ASSERT_LE(got.size(), video.size());
        ASSERT_TRUE(video.compare(0, got.size(), got) == 0) << "the browser got wrong bytes";

        // What the next proxy will restore must hold the video's bytes.
        found.clear();
        if (fs::exists(part)) {
            STORE_CTRL_ENTRY* e = store_test::make_entry(reader.ctrl, std::to_string(id),
                                                         cached(video).string(), 5, video.size());
            ASSERT_EQ(store_file_check(e), STORE_FILE_PARTIAL);
            if (store_stat_rest(e) == 1) with_trailer++;
            const std::string file = read_file(part);
            for (int i = 0; i < store_range_set_size(e->ranges); i++) {
                STORE_RANGE r = *store_range_set_index(e->ranges, i);
                ASSERT_LE(static_cast<std::size_t>(r.end), file.size());
                const auto at = static_cast<std::size_t>(r.begin);
                const auto n = static_cast<std::size_t>(r.end - r.begin);
                ASSERT_TRUE(file.compare(at, n, video, at, n) == 0)
                    << "range [" << r.begin << ", " << r.end << ") is stored wrong";
                found.push_back(r);
            }
            store_test::drop_entry(e);
        }
        start_proxy();
    }
    lives.push_back({proxy_->pid(), found});
    const fs::path whole = tmp_.path() / "whole";
    ASSERT_EQ(
        proxy_test::curl(proxy_->port(), {"-o", whole.string(), url("/video/resume.flv")}, 120000)
            .status,
        0)
        << proxy_->log();
    EXPECT_TRUE(read_file(whole) == video) << "the last browser's body differs";
    ASSERT_TRUE(wait_until([&] { return fs::exists(cached(video)); }, 60s)) << proxy_->log();
    EXPECT_TRUE(read_file(cached(video)) == video) << "the cache file differs";
    EXPECT_GE(with_trailer, 10) << "few kills left a trailer to check";

    // Each proxy's range requests (the origin's log names the proxy) asked
    // only for bytes its trailer did not hold.
    int checked = 0;
    std::map<int, int> samples;  // per proxy
    std::regex range("bytes=([0-9]+)-([0-9]+)");
    for (const Life& life : lives) {
        for (const auto& h : hits("/video/resume.flv")) {
            std::smatch m;
            if (h.via != "tarvospeed-" + std::to_string(life.pid) ||
                !std::regex_match(h.range, m, range))
                continue;
            int64_t a = std::stoll(m[1].str()), b = std::stoll(m[2].str());
            // A starting proxy has no record of where a ".part" of an earlier
            // run came from: it compares three 4 KiB samples of the stored
            // bytes with the origin before it resumes.
            if (b - a + 1 == 4096 && !life.restored.empty()) {
                samples[life.pid]++;
                continue;
            }
            EXPECT_FALSE(overlaps(a, b, life.restored))
                << "proxy " << life.pid << " fetched bytes=" << a << "-" << b
                << " that its trailer held";
            checked += !life.restored.empty();
        }
    }
    EXPECT_GT(checked, 0);
    for (const auto& [pid, n] : samples) EXPECT_LE(n, 3) << "proxy " << pid;
    int64_t held = 0;
    for (const STORE_RANGE& r : lives.back().restored) held += r.end - r.begin;
    std::printf(
        "kills=20 with a trailer=%d range requests checked=%d, held at the last start "
        "%lld of %zu bytes\n",
        with_trailer, checked, static_cast<long long>(held), video.size());
}

}  // namespace
