// The desktop core against a real tarvoproxy on the pipe pair: a video the
// proxy accelerated reaches the library under its page's title, a deleted
// video leaves the proxy's "res_list.dat", and either side restarting finds
// the other again.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "accel_support.h"
#include "platform/blocking_tcp.h"
#include "platform/registry.h"
#include "sessionsvr_process.h"
#include "speed/speed_core.h"
#include "speed_fixture.h"
#include "store_http_harness.h"

using namespace std::chrono_literals;

namespace {

// What the finished-download alert showed.
struct TVideoItemCopy {
    std::string title, path;
    bool seen = false;
};

using tarvo_test::read_file;
using tarvo_test::wait_until;
using tarvo_test::write_file;

class RealProxyPipe : public ::testing::Test {
  protected:
    void SetUp() override {
        program = tarvo_test::copy_program("tarvoproxy", env.dir.path());
        cache = env.make_cache();
        ASSERT_FALSE(cache.empty());
        // Nobody answers at the session address: the proxy runs on without.
        write_file(env.dir.file("tarvoproxy.ini"),
                   "[proxy]\nlisten_ip=127.0.0.1\nlisten_port=" +
                       std::to_string(platform::free_loopback_port()) +
                       "\n[server]\nsession_ip=127.0.0.1\nsession_port=" +
                       std::to_string(platform::free_loopback_port()) +
                       "\nlogsvr_ip=127.0.0.1\nlogsvr_port=8887\n");
    }

    // A video stored by an earlier run, listed in "res_list.dat" (id 77).
    std::string list_video(const char* id_hex, const std::string& name) {
        const std::string video = cache + name;
        write_file(video, tarvo_test::pattern_bytes(2000, 5));
        std::string rec = id_hex;
        rec.resize(16, '\0');
        rec += std::string("\xd0\x07\0\0", 4);
        rec.push_back(static_cast<char>(video.size()));
        rec.push_back(0);
        records += rec + video;
        write_file(env.dir.file("res_list.dat"), records);
        return video;
    }

    void start_core() {
        core = std::make_unique<tarvospeed::TSpeedCore>(env.dir.folder());
        ASSERT_EQ(core->Create(), 0);
        core->StartAcceleration();  // no tarvospeed.ini: the listener only
    }

    void start_proxy() {
        platform::ChildOptions o;
        o.cwd = env.dir.str();
        o.env = {{"TARVO_REGISTRY", env.dir.file("registry.reg")},
                 {"XDG_RUNTIME_DIR", env.dir.str()}};
        o.stdout_path = o.stderr_path = env.dir.file("console.txt");
        ASSERT_EQ(proxy.start({program}, o), 0);
    }

    std::string log() const { return read_file(env.dir.file("tarvoproxy.log")); }
    bool log_count(const std::string& text, int n) {
        return wait_until(
            [&] {
                std::string l = log();
                int c = 0;
                for (std::size_t at = l.find(text); at != std::string::npos;
                     at = l.find(text, at + 1))
                    ++c;
                return c >= n;
            },
            30s);
    }

    speed_test::SpeedEnv env;
    std::string program, cache, records;
    std::unique_ptr<tarvospeed::TSpeedCore> core;
    platform::ChildProcess proxy;
};

const char* const kConnected = "connect to pipe_out(\\\\.\\PIPE\\P2P_CLIENT_PIPE_in) success!";

// The proxy accelerates a video (an FLV made by ffmpeg) right after the page
// that shows it; the core's library gets the finished file with its path and
// the page's title, which travelled as GBK.
TEST_F(RealProxyPipe, AcceleratedVideoReachesTheLibraryWithPathAndCaption) {
    p2p_test::SessionServerProcess session(env.dir.path());
    ASSERT_TRUE(session.ok());
    const std::string www = env.dir.file("nginx/www");
    store_http_test::StoreNginx nginx(
        env.dir.path() / "nginx", "4m",
        "    location /pages/ { alias " + www + "/; types { text/html html; } charset utf-8; }\n");
    ASSERT_TRUE(nginx.ok());
    // Noise keeps the encoder from making the video smaller than what the
    // proxy accelerates (1 MiB).
    std::string out;
    ASSERT_EQ(platform::run_program(
                  {"/usr/bin/ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=320x240:rate=10:duration=3", "-vf", "noise=alls=40:allf=t", "-c:v",
                   "flv1", "-q:v", "4", www + "/clip.flv"},
                  out, 120000),
              0);
    const std::string video = read_file(www + "/clip.flv");
    ASSERT_GT(video.size(), 1048576u);
    const std::string title = "测试视频页";  // the page is UTF-8, the caption travels as GBK
    write_file(www + "/watch.html",
               "<html><head><title>" + title +
                   "</title></head><body><embed type=\"application/x-shockwave-flash\" "
                   "src=\"player.swf\"></body></html>");
    const int proxy_port = platform::free_loopback_port();
    write_file(env.dir.file("tarvoproxy.ini"),
               "[debug]\ndebug_level=73:2\n[proxy]\nlisten_ip=127.0.0.1\nlisten_port=" +
                   std::to_string(proxy_port) + "\nhttp_max_threads=5\n[server]\nsession_ip=" +
                   session.ip() + "\nsession_port=" + std::to_string(session.port()) +
                   "\nlogsvr_ip=127.0.0.1\nlogsvr_port=" +
                   std::to_string(platform::free_loopback_port()) + "\n[p2p]\ncap_title=1\n");

    start_core();
    TVideoItemCopy ready;
    core->OnVideoReady = [&](const std::string&, const std::string&, tarvospeed::TVideoItem& v) {
        ready = {v.Title, v.Path, true};
    };
    start_proxy();
    ASSERT_TRUE(log_count(kConnected, 1)) << log();
    ASSERT_TRUE(log_count("login callback. client id is", 1)) << log();

    const std::string origin = "http://127.0.0.1:" + std::to_string(nginx.port());
    for (const std::string page : {"/pages/watch.html", "/files/clip.flv"}) {
        ASSERT_EQ(platform::run_program({"/usr/bin/curl", "-s", "--noproxy", "", "-x",
                                         "http://127.0.0.1:" + std::to_string(proxy_port), "-o",
                                         "/dev/null", origin + page},
                                        out, 120000),
                  0)
            << page;
    }
    ASSERT_TRUE(wait_until(
        [&] {
            core->ProcessMessages(200);
            return ready.seen;
        },
        60s))
        << log();
    const std::string path = cache + std::to_string(accel_test::video_id(video)) + ".flv";
    EXPECT_EQ(ready.path, path);
    EXPECT_EQ(ready.title, title);
    EXPECT_TRUE(read_file(path) == video);
    const tarvospeed::TVideoItem* listed = core->Manager->Videos.FindByPath(path);
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->Title, title);
    // The library file keeps it for the next start.
    tarvospeed::TVideoItemList saved;
    saved.LoadFromXml(core->VideosFile());
    ASSERT_NE(saved.FindByPath(path), nullptr);
    EXPECT_EQ(saved.FindByPath(path)->Title, title);
}

// The half-hourly clean-up while the proxy writes a video: the ".part" it
// writes is left alone (it holds a lock on it), a leftover one is deleted,
// and the download completes under its final name.
TEST_F(RealProxyPipe, PartBeingWrittenSurvivesTheCleanUp) {
    store_http_test::StoreNginx nginx(env.dir.path() / "nginx", "400k");
    ASSERT_TRUE(nginx.ok());
    const std::string video = accel_test::flv_video(3 << 20, 11);
    write_file(nginx.root() / "clip.flv", video);
    const int proxy_port = platform::free_loopback_port();
    write_file(env.dir.file("tarvoproxy.ini"),
               "[proxy]\nlisten_ip=127.0.0.1\nlisten_port=" + std::to_string(proxy_port) +
                   "\n[server]\nsession_ip=127.0.0.1\nsession_port=" +
                   std::to_string(platform::free_loopback_port()) +
                   "\nlogsvr_ip=127.0.0.1\nlogsvr_port=" +
                   std::to_string(platform::free_loopback_port()) + "\n");
    start_core();
    start_proxy();
    ASSERT_TRUE(log_count(kConnected, 1)) << log();
    write_file(cache + "left_over.flv.part", "an earlier run's");

    platform::ChildProcess browser;
    platform::ChildOptions o;
    o.stdout_path = o.stderr_path = env.dir.file("curl.txt");
    const std::string out = env.dir.file("clip.out");
    ASSERT_EQ(browser.start({"/usr/bin/curl", "-s", "--noproxy", "", "-x",
                             "http://127.0.0.1:" + std::to_string(proxy_port), "-o", out,
                             "http://127.0.0.1:" + std::to_string(nginx.port()) + "/slow/clip.flv"},
                            o),
              0);
    const std::string final_path = cache + std::to_string(accel_test::video_id(video)) + ".flv";
    const std::string part = final_path + ".part";
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(part); }, 60s)) << log();

    EXPECT_EQ(core->ClearPartFiles(), 1);
    EXPECT_TRUE(std::filesystem::exists(part));
    EXPECT_FALSE(std::filesystem::exists(cache + "left_over.flv.part"));

    EXPECT_EQ(browser.wait(180000), 0) << read_file(env.dir.file("curl.txt"));
    EXPECT_TRUE(read_file(out) == video);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(final_path); }, 30s)) << log();
    EXPECT_TRUE(read_file(final_path) == video);
    EXPECT_FALSE(std::filesystem::exists(part));
    EXPECT_EQ(core->ClearPartFiles(), 0);
}

TEST_F(RealProxyPipe, DeletedVideoLeavesTheProxysList) {
    const std::string video = list_video("4D", "77.flv");
    start_core();
    start_proxy();
    ASSERT_TRUE(log_count(kConnected, 1)) << log();
    EXPECT_EQ(core->DeleteFromDisk({video}), 1);
    EXPECT_TRUE(log_count("deleted resource(77)", 1)) << log();
    EXPECT_TRUE(wait_until([&] { return read_file(env.dir.file("res_list.dat")).empty(); }, 30s));
    EXPECT_FALSE(std::filesystem::exists(video));
    EXPECT_TRUE(proxy.running());
}

TEST_F(RealProxyPipe, ProxyRestartingWhileTheCoreRuns) {
    list_video("4D", "77.flv");
    const std::string b = list_video("4E", "78.flv");
    start_core();
    start_proxy();
    ASSERT_TRUE(log_count(kConnected, 1)) << log();
    proxy.stop();
    // The restarted proxy opens the pipes of the running desktop again.
    start_proxy();
    ASSERT_TRUE(log_count(kConnected, 2)) << log();
    EXPECT_EQ(core->DeleteFromDisk({b}), 1);
    EXPECT_TRUE(log_count("deleted resource(78)", 1)) << log();
}

TEST_F(RealProxyPipe, CoreRestartingWhileTheProxyRuns) {
    const std::string video = list_video("4D", "77.flv");
    start_core();
    start_proxy();
    ASSERT_TRUE(log_count(kConnected, 1)) << log();
    core.reset();  // the desktop program ends
    start_core();
    // The proxy's reader reopens once a second after its reads fail; a "DEL"
    // sent before it holds the new pipes is lost, as any message to a broken
    // channel is, so the deletion is repeated until the proxy hears one.
    ASSERT_TRUE(log_count(kConnected, 2)) << log();
    EXPECT_TRUE(wait_until(
        [&] {
            if (!std::filesystem::exists(video)) write_file(video, "again");
            core->DeleteFromDisk({video});
            return wait_until(
                [&] { return log().find("deleted resource(77)") != std::string::npos; }, 1s);
        },
        60s))
        << log();
}

}  // namespace
