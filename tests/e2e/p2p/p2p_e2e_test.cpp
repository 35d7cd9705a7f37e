// A video fetched from another user, with every real program: two tarvoproxy
// instances (each in its own program folder, with its own cache folder,
// registry file, ports, runtime folder and desktop pipe), one
// tools/sessionsvr on a random 127.x.y.z address (its STUN service on port
// 8002 there), tools/logsvr and one nginx.
//
// Peer A downloads a 20 MiB video at full speed and shares it. Peer B
// (use_p2p=1) then downloads the same video from a location that nginx serves
// at a limited rate per connection: fast enough for B's P2P worker to start
// (102400 bytes per second), slow enough that the zones at the tail come from
// A. Then the same again with 30 % of the UDP datagrams of both proxies and of
// the session server lost, 5 % duplicated and 10 % held back (reordered),
// through the UDP fault seam (TARVO_TEST_UDP_FAULTS).
//
// A third case gives A another file under the video's id (the same first
// bytes and length, another tail): B's sample check finds A's bytes are not
// the origin's, and B gets the video whole from the origin.
//
// Under AddressSanitizer on two cores the first case takes about 35 s (B's
// download about 20 s: A serves about 1 MB/s with every debug line on), the
// lossy one about 60 s (B's download 50 s, some 9 MB of it from A).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "accel_support.h"
#include "acl_debug_sections.h"
#include "harness.h"
#include "sessionsvr_process.h"
#include "store_http_harness.h"
#include "test_support.h"
#include "world_programs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

using accel_test::flv_video;
using accel_test::video_id;
using tarvo_test::read_file;
using tarvo_test::wait_until;

constexpr std::size_t kVideoSize = 20 << 20;
// B's origin gives each connection 128 KiB/s: B's first connection alone
// makes the 102400 bytes per second a P2P worker needs, and the five it may
// open would still take over 30 s for the whole video.
constexpr const char* kSlowRate = "128k";
constexpr int64_t kSampleLen = 4096;  // bytes of a zone B compares with the origin
constexpr const char* kLossy = "drop=30,dup=5,delay=10,delay_ms=40,seed=7";
// Debug lines: start-up and the acceleration job, the store controller (where
// the first connection stopped) and its range planning (each range planned for
// an HTTP worker), B's P2P worker and its control (zones and chunks), the
// login, and the P2P client at level 4 (each range A serves is a "serve rc"
// line).
const std::string kDebug =
    std::to_string(ACL_DEBUG_STARTUP) + ":2;" + std::to_string(ACL_DEBUG_STORE) + ":2;" +
    std::to_string(ACL_DEBUG_STORE_ENTRY) + ":2;" + std::to_string(ACL_DEBUG_P2P_WORKER) + ":2;" +
    std::to_string(ACL_DEBUG_P2P_CONTROL) + ":2;" + std::to_string(ACL_DEBUG_RESOURCES) + ":2;" +
    std::to_string(ACL_DEBUG_P2P_SESSION) + ":4";

using Env = std::vector<std::pair<std::string, std::string>>;

// Bytes [begin, end) of the video.
struct Span {
    int64_t begin;
    int64_t end;
};

int64_t overlap(const Span& a, const Span& b) {
    return std::max<int64_t>(0, std::min(a.end, b.end) - std::max(a.begin, b.begin));
}

// A P2P zone completed from peers, and the line of the proxy's log that says
// so.
struct Zone {
    Span span;
    std::size_t done_line;
};

// What a proxy's log tells of how its store shared a download between HTTP
// and peers. The controller writes all of these lines on its one thread, so
// their order is the order in which it planned ranges and completed zones.
struct StoreLog {
    std::vector<Zone> zones;  // lowest first
    // Each range [from, end) planned for an HTTP worker, and its last line.
    std::map<std::pair<int64_t, int64_t>, std::size_t> plans;
    int64_t first_stop = -1;  // where the first connection stopped reading
};

StoreLog read_store_log(const std::string& log) {
    static const std::regex zone_re("zone done, begin=([0-9]+), end=([0-9]+)");
    static const std::regex plan_re(
        "store_ctrl_entry_position\\([0-9]+\\): dist=-?[0-9]+, off_inc=-?[0-9]+, "
        "\\*pdlen=-?[0-9]+, from=([0-9]+), end=([0-9]+)");
    static const std::regex stop_re("first worker quit now, next position from=([0-9]+)");
    StoreLog out;
    std::istringstream in(log);
    std::string line;
    std::smatch m;
    // Most lines are the P2P client's: a plain search picks the few to parse.
    auto has = [&](const char* text) { return line.find(text) != std::string::npos; };
    for (std::size_t n = 0; std::getline(in, line); n++) {
        if (has("zone done") && std::regex_search(line, m, zone_re))
            out.zones.push_back({{std::stoll(m[1].str()), std::stoll(m[2].str())}, n});
        else if (has("store_ctrl_entry_position(") && std::regex_search(line, m, plan_re))
            out.plans[{std::stoll(m[1].str()), std::stoll(m[2].str())}] = n;
        else if (has("first worker quit") && std::regex_search(line, m, stop_re))
            out.first_stop = std::stoll(m[1].str());
    }
    std::sort(out.zones.begin(), out.zones.end(),
              [](const Zone& x, const Zone& y) { return x.span.begin < y.span.begin; });
    return out;
}

// One user's machine: tarvoproxy in dir/bin with its own registry file and
// cache folder, and the desktop's end of its pipe in dir/run.
class PeerMachine {
  public:
    PeerMachine(const fs::path& dir, proxy_test::TarvoProxyOptions o, const Env& env)
        : dir_(dir), desktop_(dir / "run") {
        if (!desktop_.ok()) return;
        o.env = env;
        o.env.push_back({"XDG_RUNTIME_DIR", desktop_.run_dir().string()});
        proxy_ = std::make_unique<proxy_test::TarvoProxy>(dir_, o);
    }
    bool ok() const { return proxy_ != nullptr && proxy_->ok(); }
    proxy_test::TarvoProxy& proxy() { return *proxy_; }
    accel_test::DesktopPipe& desktop() { return desktop_; }
    fs::path bin() const { return dir_ / "bin"; }
    fs::path cached(uint64_t id) const { return bin() / "cache" / (std::to_string(id) + ".flv"); }
    std::string log() const { return proxy_ != nullptr ? proxy_->log() : ""; }

  private:
    fs::path dir_;
    accel_test::DesktopPipe desktop_;
    std::unique_ptr<proxy_test::TarvoProxy> proxy_;
};

// All matches of `re` in `text`, each as its captured groups converted to
// numbers.
std::vector<std::vector<int64_t>> numbers(const std::string& text, const std::regex& re) {
    std::vector<std::vector<int64_t>> out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) {
        std::vector<int64_t> row;
        for (std::size_t i = 1; i < it->size(); i++) row.push_back(std::stoll((*it)[i].str()));
        out.push_back(row);
    }
    return out;
}

class P2PTransferE2E : public ::testing::Test {
  protected:
    // The programs, each given `env` (the fault seam's setting, or nothing).
    void start_world(const Env& env) {
        nginx_ = std::make_unique<store_http_test::StoreNginx>(tmp_.path() / "nginx", kSlowRate);
        ASSERT_TRUE(nginx_->ok());
        session_ = std::make_unique<p2p_test::SessionServerProcess>(tmp_.path(), env);
        ASSERT_TRUE(session_->ok()) << session_->output();
        logsvr_ = std::make_unique<accel_test::LogServerProcess>(tmp_.path());
        ASSERT_TRUE(logsvr_->ok());
        proxy_test::TarvoProxyOptions o;
        o.debug_level = kDebug;
        o.session_ip = session_->ip();
        o.session_port = session_->port();
        o.logsvr_ip = "127.0.0.1";
        o.logsvr_port = logsvr_->port();
        o.http_max_threads = 5;
        a_ = std::make_unique<PeerMachine>(tmp_.path() / "a", o, env);
        ASSERT_TRUE(a_->ok()) << a_->log();
        o.use_p2p = 1;
        b_ = std::make_unique<PeerMachine>(tmp_.path() / "b", o, env);
        ASSERT_TRUE(b_->ok()) << b_->log();
        uid_a_ = accel_test::login_client_id(a_->proxy(), 60s);
        uid_b_ = accel_test::login_client_id(b_->proxy(), 60s);
        ASSERT_NE(uid_a_, 0u) << a_->log();
        ASSERT_NE(uid_b_, 0u) << b_->log();
        ASSERT_NE(uid_a_, uid_b_);
    }
    void TearDown() override {
        b_.reset();
        a_.reset();
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(nginx_->port()) + path;
    }

    // A downloads the video at full speed; the finished file is listed in
    // A's res_list.dat, announced to the session server and reported to A's
    // desktop.
    void a_downloads_and_shares(const std::string& video, const std::string& name = "clip.flv") {
        tarvo_test::write_file(nginx_->root() / name, video);
        const uint64_t id = video_id(video);
        const fs::path out = tmp_.path() / "a.out";
        ASSERT_EQ(proxy_test::curl(a_->proxy().port(), {"-o", out.string(), url("/files/" + name)},
                                   180000)
                      .status,
                  0)
            << a_->log();
        ASSERT_TRUE(read_file(out) == video) << "A's browser got other bytes";
        ASSERT_TRUE(wait_until([&] { return fs::exists(a_->cached(id)); }, 60s)) << a_->log();
        ASSERT_TRUE(read_file(a_->cached(id)) == video) << "A's cache file differs";
        ASSERT_TRUE(session_->wait_for("add", "id=" + std::to_string(uid_a_), 1, 60s))
            << session_->output();
        EXPECT_GE(session_->count("add", "rid=" + std::to_string(id)), 1);
        EXPECT_NE(read_file(a_->bin() / "res_list.dat").find(a_->cached(id).string()),
                  std::string::npos);
        std::vector<std::string> ready;
        EXPECT_TRUE(wait_until(
            [&] {
                ready = a_->desktop().ready_messages();
                return !ready.empty();
            },
            10s));
        EXPECT_EQ(ready.size(), 1u);
    }

    // What B's download came to.
    struct Fetch {
        double seconds = 0;
        uint64_t http_len = 0;
        uint64_t p2p_len = 0;
        std::vector<Zone> zones;      // P2P zones B completed, lowest first
        int64_t zone_bytes = 0;       // their bytes
        int64_t origin_in_zones = 0;  // bytes nginx sent B inside them
        int64_t asked_done = 0;       // bytes of them in ranges B planned once they were complete
        int unplanned = 0;            // ranges B asked nginx for that its log never planned
        int64_t first_stop = -1;      // where B's first connection stopped reading
        int64_t served = 0;           // bytes A served B in "serve rc" lines
        int served_lines = 0;
        int samples = 0;           // B's checks of a zone's sample with the origin
        int64_t sample_bytes = 0;  // their bytes
    };

    // B downloads the same video from the rate-limited location.
    void b_downloads(const std::string& video, Fetch* f) {
        const uint64_t id = video_id(video);
        const fs::path out = tmp_.path() / "b.out";
        const auto t0 = Clock::now();
        const proxy_test::CurlResult r = proxy_test::curl(
            b_->proxy().port(), {"-o", out.string(), url("/slow/clip.flv")}, 600000);
        f->seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        ASSERT_EQ(r.status, 0) << b_->log();
        EXPECT_TRUE(read_file(out) == video) << "B's browser got other bytes";
        ASSERT_TRUE(wait_until([&] { return fs::exists(b_->cached(id)); }, 60s)) << b_->log();
        EXPECT_TRUE(read_file(b_->cached(id)) == video) << "B's cache file differs";

        // B's statistics line at the logging server.
        const std::regex stat("client_download_stat:uid=" + std::to_string(uid_b_) + "\\|rc=" +
                              std::to_string(id) + "\\|total_len=" + std::to_string(video.size()) +
                              "\\|http\\(len=([0-9]+),speed=[0-9]+\\)"
                              "\\|p2p\\(len=([0-9]+),speed=[0-9]+\\)\r\n");
        std::string line;
        ASSERT_TRUE(wait_until(
            [&] {
                for (const std::string& l : logsvr_->stat_lines())
                    if (std::regex_match(l, stat)) line = l;
                return !line.empty();
            },
            60s))
            << "no statistics line of B";
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, stat));
        f->http_len = std::stoull(m[1].str());
        f->p2p_len = std::stoull(m[2].str());

        // The zones B's log reports complete from peers, the ranges it
        // planned for HTTP workers, and where its first connection stopped.
        const StoreLog store = read_store_log(b_->log());
        f->zones = store.zones;
        for (const Zone& z : f->zones) f->zone_bytes += z.span.end - z.span.begin;
        f->first_stop = store.first_stop;
        // What nginx sent B: from the range's begin (0 without one), as many
        // bytes as the access log counts.
        const std::regex range("bytes=([0-9]+)-([0-9]*)");
        for (const auto& h : nginx_->hits()) {
            if (h.uri != "/slow/clip.flv" ||
                h.via != "tarvospeed-" + std::to_string(b_->proxy().pid()))
                continue;
            std::smatch rm;
            const bool ranged = std::regex_match(h.range, rm, range);
            const bool bounded = ranged && !rm[2].str().empty();
            const int64_t begin = ranged ? std::stoll(rm[1].str()) : 0;
            const int64_t end = bounded ? std::stoll(rm[2].str()) + 1 : -1;
            // A zone's sample, compared with the origin before the zone counts.
            if (ranged && h.status == 206 && bounded && end - begin == kSampleLen) {
                f->samples++;
                f->sample_bytes += h.bytes;
                continue;
            }
            // A ranged request is a worker's range as B planned it; without
            // a range it is the browser's own request, the first connection.
            std::size_t planned_at = 0;
            if (ranged) {
                const auto plan = bounded ? store.plans.find({begin, end}) : store.plans.end();
                if (plan == store.plans.end()) {
                    f->unplanned++;
                    std::printf("B asked nginx for the range %s it never planned\n",
                                h.range.c_str());
                    continue;
                }
                planned_at = plan->second;
            }
            for (const Zone& z : f->zones) {
                if (ranged && z.done_line < planned_at)
                    f->asked_done += overlap({begin, end}, z.span);
                const int64_t both = overlap({begin, begin + h.bytes}, z.span);
                if (both == 0) continue;
                f->origin_in_zones += both;
                std::printf(
                    "nginx sent B %lld bytes of the zone [%lld, %lld): range %s, %lld bytes\n",
                    static_cast<long long>(both), static_cast<long long>(z.span.begin),
                    static_cast<long long>(z.span.end), h.range.c_str(),
                    static_cast<long long>(h.bytes));
            }
        }
        // The requests A served B.
        for (const auto& row :
             numbers(a_->log(),
                     std::regex("serve rc " + std::to_string(id) + " to " + std::to_string(uid_b_) +
                                ", begin = ([0-9]+), size = ([0-9]+)"))) {
            f->served += row[1];
            f->served_lines++;
        }
        std::printf(
            "B: %.1f s, http len=%llu, p2p len=%llu, %zu zones from A (%lld bytes, %lld of them "
            "also from nginx); A served %d requests, %lld bytes; B's first connection stopped "
            "at %lld\n",
            f->seconds, static_cast<unsigned long long>(f->http_len),
            static_cast<unsigned long long>(f->p2p_len), f->zones.size(),
            static_cast<long long>(f->zone_bytes), static_cast<long long>(f->origin_in_zones),
            f->served_lines, static_cast<long long>(f->served),
            static_cast<long long>(f->first_stop));
        std::printf(
            "B checked %d zone samples with the origin: %lld bytes over HTTP (%.2f %% of "
            "the %lld bytes of the zones that counted)\n",
            f->samples, static_cast<long long>(f->sample_bytes),
            f->zone_bytes > 0 ? 100.0 * f->sample_bytes / f->zone_bytes : 0.0,
            static_cast<long long>(f->zone_bytes));
    }

    tarvo_test::TempDir tmp_;
    std::unique_ptr<store_http_test::StoreNginx> nginx_;
    std::unique_ptr<p2p_test::SessionServerProcess> session_;
    std::unique_ptr<accel_test::LogServerProcess> logsvr_;
    std::unique_ptr<PeerMachine> a_;
    std::unique_ptr<PeerMachine> b_;
    uint32_t uid_a_ = 0;
    uint32_t uid_b_ = 0;
};

TEST_F(P2PTransferE2E, SecondUserGetsTheTailZonesFromTheFirstAndTheRestFromTheOrigin) {
    ASSERT_NO_FATAL_FAILURE(start_world({}));
    const std::string video = flv_video(kVideoSize, 20);
    ASSERT_NO_FATAL_FAILURE(a_downloads_and_shares(video));
    Fetch f;
    ASSERT_NO_FATAL_FAILURE(b_downloads(video, &f));
    EXPECT_GT(f.p2p_len, 0u) << b_->log();
    ASSERT_FALSE(f.zones.empty()) << b_->log();
    EXPECT_GE(static_cast<uint64_t>(f.served), f.p2p_len);
    // HTTP and P2P fetch the same bytes only where they meet. A zone claims
    // nothing from HTTP's planning, and the next zone is chosen from the bytes
    // that count as downloaded alone: an HTTP range planned while a zone was
    // on its way may reach into it, and the zones chosen after it may lie over
    // that range; such a connection reads until it runs into a complete zone.
    // The lowest zone starts no lower than where the first connection is
    // reading, and that connection reads on into it until the zone is complete
    // (its first chunk that reaches a complete zone is its last). On an idle
    // machine the zones come down before B opens a second connection (it
    // waits until the first has 2.5 MiB), so only the first meets them; on a
    // loaded one the extra connections often meet them too.
    // What the store does promise: it never plans a range over a zone that is
    // complete, and the first connection stops before the lowest zone's end.
    // The stop is taken from B's log: nginx's counts also hold what was still
    // in the socket buffers when B stopped reading.
    EXPECT_EQ(f.unplanned, 0);
    EXPECT_EQ(f.asked_done, 0);
    ASSERT_GE(f.first_stop, 0) << "B's log does not say where its first connection stopped";
    EXPECT_LT(f.first_stop, f.zones.front().span.end);
    // One sample per zone asked of peers (the last may not have counted).
    EXPECT_GE(f.samples, static_cast<int>(f.zones.size()));
    EXPECT_LE(f.samples, static_cast<int>(f.zones.size()) + 1);
    EXPECT_EQ(f.sample_bytes, f.samples * kSampleLen);
}

TEST_F(P2PTransferE2E, WithThirtyPercentLossTheSecondUserStillGetsTheVideoWhole) {
    ASSERT_NO_FATAL_FAILURE(start_world({{"TARVO_TEST_UDP_FAULTS", kLossy}}));
    const std::string video = flv_video(kVideoSize, 30);
    ASSERT_NO_FATAL_FAILURE(a_downloads_and_shares(video));
    Fetch f;
    ASSERT_NO_FATAL_FAILURE(b_downloads(video, &f));
    EXPECT_GT(f.p2p_len, 0u) << b_->log();
    // A's log keeps two generations of its running cap. At this loss A logs
    // each request it serves again, and when most of the video comes from A
    // its log can pass the cap twice: its first "serve rc" lines are gone
    // then, and what it kept only has to account for some of the bytes.
    const std::string a_log = a_->log();
    int restarts = 0;
    for (std::size_t at = a_log.find("started again"); at != std::string::npos;
         at = a_log.find("started again", at + 1))
        restarts++;
    if (restarts < 2)
        EXPECT_GE(static_cast<uint64_t>(f.served), f.p2p_len);
    else
        EXPECT_GT(f.served, 0);
}

TEST_F(P2PTransferE2E, HolderOfAnotherTailUnderTheSameIdGivesTheSecondUserNoWrongByte) {
    ASSERT_NO_FATAL_FAILURE(start_world({}));
    const std::string video = flv_video(kVideoSize, 50);
    std::string other = video;
    other.replace(102400, std::string::npos, tarvo_test::pattern_bytes(kVideoSize - 102400, 51));
    ASSERT_EQ(video_id(other), video_id(video));
    ASSERT_NO_FATAL_FAILURE(a_downloads_and_shares(other, "other.flv"));
    tarvo_test::write_file(nginx_->root() / "clip.flv", video);
    Fetch f;
    ASSERT_NO_FATAL_FAILURE(b_downloads(video, &f));
    EXPECT_GT(f.served, 0) << "A gave B nothing: the check was not tried\n" << a_->log();
    EXPECT_TRUE(f.zones.empty()) << "a zone of A's bytes counted at B";
    EXPECT_GE(f.samples, 1);
    EXPECT_NE(b_->log().find("peer bytes are not the origin's"), std::string::npos) << b_->log();
}

}  // namespace
