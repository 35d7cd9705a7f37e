// An HTML5 video as a user of today meets it: headless Chromium plays a page
// with <video src=...mp4 autoplay muted>, seeks by script to 80 % and plays
// on, through tarvoproxy (accel_range=1, the shipped patterns, title capture)
// against nginx at 2 MiB/s per connection with small send buffers, beside
// tools/logsvr, tools/sessionsvr and the desktop's end of the pipe. The page
// reports the positions it reached by asking the origin for
// "/pages/report?..." (nginx logs the query).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "accel_support.h"
#include "harness.h"
#include "media_support.h"
#include "nginx_process.h"
#include "platform/child_process.h"
#include "platform/process.h"
#include "sessionsvr_process.h"
#include "store_http_harness.h"
#include "test_support.h"
#include "world_programs.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using accel_test::Player;
using accel_test::query;
using tarvo_test::read_file;
using tarvo_test::wait_until;

const char kTitle[] = "html5 video page";
const char kVideo[] = "/media/clip.mp4";

// The shipped patterns (src/service_main/tarvoproxy.ini).
const char kFilePatterns[] = ".+\\.flv$;.+\\.mp4$;.+\\.m4v$;.+\\.webm$;.+\\.ts$";
const char kTypePatterns[] = "video/*flv$;^video/mp4\\b;^video/webm\\b;^video/mp2t\\b";

// The player: plays past 1 s, seeks to 80 %, plays 1 s further, then reports
// the three positions (or what it reached when 45 s passed).
const char kPage[] = R"(<html><head><title>html5 video page</title></head><body>
<video id="v" src="/media/clip.mp4" autoplay muted preload="auto"></video>
<script>
const v = document.getElementById('v');
const seen = [];
let phase = 0;
function report(what) { fetch('/pages/report?' + what + '&' + seen.join('&')); }
v.addEventListener('error', () => report('error=' + (v.error && v.error.code)));
v.addEventListener('timeupdate', () => {
  if (phase === 0 && v.currentTime > 1.0) {
    phase = 1;
    seen.push('played=' + v.currentTime.toFixed(2));
    v.currentTime = v.duration * 0.8;
  } else if (phase === 2 && v.currentTime > v.duration * 0.8 + 1.0) {
    phase = 3;
    seen.push('after=' + v.currentTime.toFixed(2));
    report('done=1&duration=' + v.duration.toFixed(2));
  }
});
v.addEventListener('seeked', () => {
  if (phase === 1) { phase = 2; seen.push('seeked=' + v.currentTime.toFixed(2)); }
});
setTimeout(() => { if (phase < 3) report('timeout=' + phase); }, 45000);
</script></body></html>
)";

// A request in the origin's log, with its query.
struct Hit : store_http_test::StoreNginx::Hit {
    std::string args;
};

// The origin: the video at 2 MiB/s per connection, sent through 16 KiB send
// buffers so that the rate holds from the first byte; the page as HTML.
class MediaOrigin {
  public:
    explicit MediaOrigin(const fs::path& dir)
        : dir_(dir),
          nginx_(
              dir,
              [&](int) {
                  return "  log_format media '$connection $status \"$http_range\" "
                         "$body_bytes_sent $uri $msec $request_time "
                         "\"$http_x_via_tarvospeed\" \"$args\"';\n  access_log " +
                         dir.string() + "/access.log media;\n  sendfile_max_chunk 64k;\n";
              },
              [&](int) {
                  const std::string www = dir.string() + "/www/";
                  return "    location /media/ { alias " + www +
                         "; types { video/mp4 mp4; } limit_rate 2m; }\n"
                         "    location /pages/ { alias " +
                         www + "; types { text/html html; } charset utf-8; }\n";
              },
              " sndbuf=16k") {}
    bool ok() const { return nginx_.ok(); }
    int port() const { return nginx_.port(); }
    fs::path root() const { return nginx_.root(); }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }

    std::vector<Hit> hits() const {
        std::vector<Hit> out;
        std::istringstream in(read_file(dir_ / "access.log"));
        std::string line;
        while (std::getline(in, line)) {
            std::vector<std::string> quoted;
            std::string plain;
            std::size_t at = 0;
            while (at < line.size()) {
                std::size_t q = line.find('"', at);
                if (q == std::string::npos) {
                    plain += line.substr(at);
                    break;
                }
                plain += line.substr(at, q - at) + " @ ";
                std::size_t e = line.find('"', q + 1);
                if (e == std::string::npos) break;
                quoted.push_back(line.substr(q + 1, e - q - 1));
                at = e + 1;
            }
            if (quoted.size() != 3) continue;
            Hit h;
            std::string mark;
            std::istringstream f(plain);
            f >> h.connection >> h.status >> mark >> h.bytes >> h.uri >> h.end >> h.seconds;
            h.range = quoted[0];
            h.via = quoted[1];
            h.args = quoted[2];
            out.push_back(h);
        }
        return out;
    }
    std::vector<Hit> hits(const std::string& uri) const {
        std::vector<Hit> out;
        for (const Hit& h : hits())
            if (h.uri == uri) out.push_back(h);
        return out;
    }

  private:
    fs::path dir_;
    tarvo_test::NginxProcess nginx_;
};

class AccelMedia : public ::testing::Test {
  protected:
    void SetUp() override {
        origin_ = std::make_unique<MediaOrigin>(tmp_.path() / "nginx");
        ASSERT_TRUE(origin_->ok());
        std::string out;
        ASSERT_EQ(accel_test::make_mp4(origin_->root() / "clip.mp4", out), 0) << out;
        video_ = read_file(origin_->root() / "clip.mp4");
        ASSERT_GT(video_.size(), 4u << 20);
        tarvo_test::write_file(origin_->root() / "media.html", kPage);
        session_ = std::make_unique<p2p_test::SessionServerProcess>(tmp_.path());
        ASSERT_TRUE(session_->ok());
        logsvr_ = std::make_unique<accel_test::LogServerProcess>(tmp_.path());
        ASSERT_TRUE(logsvr_->ok());
        desktop_ = std::make_unique<accel_test::DesktopPipe>(tmp_.path() / "run");
        ASSERT_TRUE(desktop_->ok());
        proxy_test::TarvoProxyOptions o;
        o.debug_level = "3:2;50:2;61:2;73:2";
        o.session_ip = session_->ip();
        o.session_port = session_->port();
        o.logsvr_ip = "127.0.0.1";
        o.logsvr_port = logsvr_->port();
        o.cap_title = 1;
        o.http_max_threads = 5;
        o.accel_range = 1;
        o.file_regular = kFilePatterns;
        o.type_regular = kTypePatterns;
        o.env = {{"XDG_RUNTIME_DIR", desktop_->run_dir().string()}};
        proxy_ = std::make_unique<proxy_test::TarvoProxy>(tmp_.path() / "proxy", o);
        ASSERT_TRUE(proxy_->ok()) << proxy_->log();
    }

    // Plays the page until it reports (60 s at most); its report's values.
    std::map<std::string, std::string> play(std::size_t reports_before) {
        Player player(proxy_->port(), origin_->url("/pages/media.html"));
        std::map<std::string, std::string> report;
        wait_until(
            [&] {
                auto r = origin_->hits("/pages/report");
                if (r.size() <= reports_before) return false;
                report = query(r.back().args);
                return true;
            },
            60s);
        if (report.count("done") != 0)  // the download goes on while the page is open
            wait_until([&] { return fs::exists(cached()); }, 30s);
        return report;
    }

    fs::path cached() const {
        return tmp_.path() / "proxy" / "bin" / "cache" /
               (std::to_string(accel_test::video_id(video_)) + ".mp4");
    }

    tarvo_test::TempDir tmp_;
    std::unique_ptr<MediaOrigin> origin_;
    std::string video_;
    std::unique_ptr<p2p_test::SessionServerProcess> session_;
    std::unique_ptr<accel_test::LogServerProcess> logsvr_;
    std::unique_ptr<accel_test::DesktopPipe> desktop_;
    std::unique_ptr<proxy_test::TarvoProxy> proxy_;
};

void expect_played_and_seeked(const std::map<std::string, std::string>& r, const std::string& log) {
    ASSERT_EQ(r.count("done"), 1u) << "the page reached no end; log:\n" << log;
    const double duration = std::stod(r.at("duration"));
    const double played = std::stod(r.at("played"));
    const double seeked = std::stod(r.at("seeked"));
    const double after = std::stod(r.at("after"));
    EXPECT_GT(played, 1.0);
    EXPECT_NEAR(seeked, duration * 0.8, 0.5);
    EXPECT_GT(after, seeked + 1.0);
}

TEST_F(AccelMedia, PlaysSeeksFromTheStoreKeepsTheMp4AndPlaysAgainFromTheCache) {
    ASSERT_NE(accel_test::login_client_id(*proxy_), 0u) << proxy_->log();

    const auto first = play(0);
    std::printf("first play: played=%s seeked=%s after=%s duration=%s\n",
                first.count("played") ? first.at("played").c_str() : "-",
                first.count("seeked") ? first.at("seeked").c_str() : "-",
                first.count("after") ? first.at("after").c_str() : "-",
                first.count("duration") ? first.at("duration").c_str() : "-");
    expect_played_and_seeked(first, proxy_->log());

    // The store's download: several range connections at once, and nothing
    // fetched twice: what the origin sent is the video and, for each request
    // of the browser the store answered, what was in flight when the proxy
    // let it go.
    const auto video_hits = origin_->hits(kVideo);
    int64_t sent = 0;
    std::set<std::string> connections;
    std::vector<std::pair<double, double>> ranged;  // the download's connections, start and end
    for (const Hit& h : video_hits) {
        EXPECT_EQ(h.via, "tarvospeed-" + std::to_string(proxy_->pid()));
        sent += h.bytes;
        connections.insert(h.connection);
        // The download's connections (the player's "bytes=0-" one goes on
        // as its first); the player's requests the store answered end at
        // once with what was in flight.
        if (h.status == 206 && h.bytes > 256 * 1024) ranged.push_back({h.end - h.seconds, h.end});
        std::printf("origin: conn=%s %d %s %lld bytes, %.2f s\n", h.connection.c_str(), h.status,
                    h.range.c_str(), static_cast<long long>(h.bytes), h.seconds);
    }
    int overlapping = 0;
    for (std::size_t i = 0; i < ranged.size(); i++)
        for (std::size_t j = i + 1; j < ranged.size(); j++)
            if (ranged[i].first < ranged[j].second && ranged[j].first < ranged[i].second)
                overlapping++;
    EXPECT_GE(connections.size(), 3u);
    EXPECT_GE(overlapping, 1) << "no two range connections ran at once";
    const int64_t size = static_cast<int64_t>(video_.size());
    std::printf("origin sent %lld bytes for a video of %lld\n", static_cast<long long>(sent),
                static_cast<long long>(size));
    EXPECT_LE(sent, size + 1024 * 1024);

    // Kept as <id>.mp4, whole, listed and reported under the page's title.
    ASSERT_TRUE(fs::exists(cached())) << proxy_->log();
    EXPECT_TRUE(read_file(cached()) == video_) << "the cache file differs from the origin's";
    EXPECT_TRUE(wait_until(
        [&] {
            return read_file(tmp_.path() / "proxy" / "bin" / "res_list.dat") ==
                   accel_test::res_list_record(accel_test::video_id(video_), video_.size(),
                                               cached().string());
        },
        20s));
    std::vector<std::string> ready;
    wait_until(
        [&] {
            ready = desktop_->ready_messages();
            return !ready.empty();
        },
        20s);
    EXPECT_EQ(ready, std::vector<std::string>{"RDYPATH=" + cached().string() +
                                              "\r\nCAPTION=" + kTitle + "\r\n"});

    // A range of the kept video, asked by curl: the origin's 206 header for
    // it (its Content-Range and Content-Length) and those bytes, from the
    // cache, the proxy leaving the origin's answer as soon as it has its header.
    const std::string url = origin_->url(kVideo);
    const fs::path head = tmp_.path() / "range.head", direct = tmp_.path() / "direct.head";
    const std::size_t hits_before = origin_->hits(kVideo).size();
    auto ranged_answer = proxy_test::curl(
        proxy_->port(), {"-s", "-D", head.string(), "-H", "Range: bytes=5000000-5099999", url});
    ASSERT_EQ(ranged_answer.status, 0);
    EXPECT_TRUE(ranged_answer.output == video_.substr(5000000, 100000)) << "the range differs";
    ASSERT_EQ(proxy_test::curl(0, {"-s", "-D", direct.string(), "-o", "/dev/null", "-H",
                                   "Range: bytes=5000000-5099999", "-H", "Connection: close", url})
                  .status,
              0);
    EXPECT_EQ(accel_test::header_lines(read_file(head)),
              accel_test::header_lines(read_file(direct)));
    EXPECT_NE(proxy_->log().find("seek into"), std::string::npos);
    EXPECT_EQ(origin_->hits(kVideo).size(), hits_before + 2) << "the proxy's and the direct one";

    // A second viewer from the start: everything comes from the cache; the
    // origin only answers the player's requests, which the proxy leaves as
    // soon as it has their headers.
    const std::size_t before = origin_->hits(kVideo).size();
    const auto second = play(origin_->hits("/pages/report").size());
    expect_played_and_seeked(second, proxy_->log());
    const auto all = origin_->hits(kVideo);
    int64_t again = 0;
    for (std::size_t i = before; i < all.size(); i++) {
        again += all[i].bytes;
        std::printf("second play, origin: %d %s %lld bytes\n", all[i].status, all[i].range.c_str(),
                    static_cast<long long>(all[i].bytes));
    }
    EXPECT_GE(all.size() - before, 1u);
    EXPECT_LE(all.size() - before, 3u) << "the store fetched again";
    EXPECT_LE(again, 512 * 1024) << "the second play was not served from the cache";
}

}  // namespace
