// store_accel_bench [MiB] [rate]: one video of MiB (default 100) from nginx at
// `rate` per connection (default "2m", nginx units), fetched side by side in
// one run by:
//   - curl direct (one connection), aria2c -x5 -s5 -k1M and axel -n 5;
//   - the store controller alone (max_thread 5), in this process: the time of
//     the browser's last byte, the time the download was complete and freed,
//     the peak resident memory of this process, and what the 3-second worker
//     schedule allows at that rate;
//   - curl through the whole tarvoproxy (http_max_threads 5, a cache of its
//     own): time to first and last byte, bytes the origin served;
//   - three curl clients at once through a fresh tarvoproxy: bytes the origin
//     served and the time until the last client had its last byte.
// Ratios against curl direct close the report.
//
// store_accel_bench --side-by-side [options]: the comparison of the two
// schedules beside the other downloaders (side_by_side.h).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "platform/child_process.h"
#include "platform/self.h"
#include "side_by_side.h"
#include "store/store_ctrl.h"
#include "store_http_harness.h"
#include "test_support.h"

using namespace store_http_test;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double run_tool(const std::vector<std::string>& argv) {
    std::string out;
    auto t0 = Clock::now();
    int rc = platform::run_program(argv, out, 600000);
    double s = since(t0);
    if (rc != 0) std::fprintf(stderr, "%s exited %d\n", argv[0].c_str(), rc);
    return s;
}

// Seconds until `mib` MiB are in, with workers started by the schedule (the
// second at 3 s, each next one 3 x (created mod 5) s after the last start)
// and each connection at `mib_per_s` from its start on.
double schedule_allows(double mib, double mib_per_s) {
    std::vector<double> starts = {0};
    double t = 3;
    for (int c = 2; c <= 5; c++) {
        starts.push_back(t);
        t += 3.0 * (c % 5 == 0 ? 5 : c % 5);
    }
    double have = 0, now = 0, step = 0.01;
    while (have < mib) {
        int active = static_cast<int>(
            std::count_if(starts.begin(), starts.end(), [&](double s) { return s <= now; }));
        have += active * mib_per_s * step;
        now += step;
    }
    return now;
}

struct CurlTimes {
    int status = -1;
    double first_byte = 0;  // seconds
    double last_byte = 0;
};

// curl (through the proxy on `proxy_port` when non-zero) with its own
// timing of the first and the last byte.
CurlTimes curl_timed(int proxy_port, const std::string& url, const std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/curl",
                                     "-s",
                                     "--noproxy",
                                     "",
                                     "-o",
                                     out,
                                     "-w",
                                     "%{time_starttransfer} %{time_total}"};
    if (proxy_port > 0)
        argv.insert(argv.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxy_port)});
    argv.push_back(url);
    std::string text;
    CurlTimes t;
    platform::ChildOptions o;
    o.env = {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""}, {"no_proxy", ""}};
    t.status = platform::run_program(argv, text, 600000, o);
    std::sscanf(text.c_str(), "%lf %lf", &t.first_byte, &t.last_byte);
    return t;
}

int64_t origin_bytes(const StoreNginx& nginx, const std::string& uri) {
    int64_t n = 0;
    for (const auto& h : nginx.hits())
        if (h.uri == uri) n += h.bytes;
    return n;
}

// A tarvoproxy in `dir` that accelerates with five connections.
std::unique_ptr<proxy_test::TarvoProxy> start_proxy(const std::filesystem::path& dir) {
    proxy_test::TarvoProxyOptions o;
    o.http_max_threads = 5;
    auto p = std::make_unique<proxy_test::TarvoProxy>(dir, o);
    if (!p->ok()) std::fprintf(stderr, "tarvoproxy did not start\n%s\n", p->log().c_str());
    return p;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--side-by-side")
        return side_by_side_main(argc - 2, argv + 2);
    int mib = argc > 1 ? std::atoi(argv[1]) : 100;
    std::string rate = argc > 2 ? argv[2] : "2m";
    if (mib <= 0) {
        std::printf(
            "store_accel_bench [MiB (100)] [RATE per connection (2m)]\n"
            "store_accel_bench --side-by-side --help   for the side-by-side options\n");
        return argc > 1 && std::string(argv[1]) == "--help" ? 0 : 2;
    }
    tarvo_test::TempDir dir;
    StoreNginx nginx(dir.path() / "nginx", rate);
    if (!nginx.ok()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    // An FLV header, so that the proxy's filter saves it.
    std::string body("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
    body += tarvo_test::pattern_bytes((static_cast<std::size_t>(mib) << 20) - body.size(), 11);
    for (const char* name : {"video.flv", "one.flv", "three.flv"})
        tarvo_test::write_file(nginx.root() / name, body);
    auto url = [&](const std::string& name) {
        return "http://127.0.0.1:" + std::to_string(nginx.port()) + "/slow/" + name;
    };

    CurlTimes direct = curl_timed(0, url("video.flv"), dir.file("curl.out"));
    double aria_s = run_tool({"/usr/bin/aria2c", "-q", "-x5", "-s5", "-k1M", "--dir", dir.str(),
                              "-o", "aria.out", "--allow-overwrite=true", url("video.flv")});
    double axel_s =
        run_tool({"/usr/bin/axel", "-q", "-n", "5", "-o", dir.file("axel.out"), url("video.flv")});

    std::string cache = dir.file("cache");
    std::filesystem::create_directories(cache);
    std::atomic<bool> sampling{true};
    long peak_kb = 0;
    std::thread sampler([&] {
        while (sampling) {
            peak_kb = std::max(peak_kb, platform::process_rss_kb(platform::process_id()));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    double last_byte = 0, freed = 0;
    bool same = false;
    {
        Store store(cache);
        BrowserOptions o;
        o.port = nginx.port();
        o.path = "/slow/video.flv";
        o.id = "777";
        Browser b(store, o);
        auto t0 = Clock::now();
        b.start();
        b.wait_done(600);
        last_byte = since(t0);
        tarvo_test::wait_until([&] { return store_ctrl_entries(store.base()) == 0; },
                               std::chrono::seconds(600));
        freed = since(t0);
        same = b.body() == body;
    }
    sampling = false;
    sampler.join();

    // The whole proxy, one browser.
    CurlTimes proxied;
    bool proxied_same = false;
    int64_t proxied_origin = 0;
    {
        auto proxy = start_proxy(dir.path() / "proxy1");
        if (!proxy->ok()) return 1;
        proxied = curl_timed(proxy->port(), url("one.flv"), dir.file("proxy.out"));
        proxied_same = tarvo_test::read_file(dir.file("proxy.out")) == body;
        proxied_origin = origin_bytes(nginx, "/slow/one.flv");
    }

    // Three browsers at once on a fresh proxy.
    double three_last = 0;
    int three_same = 0;
    int64_t three_origin = 0;
    {
        auto proxy = start_proxy(dir.path() / "proxy3");
        if (!proxy->ok()) return 1;
        std::vector<std::thread> browsers;
        std::vector<CurlTimes> times(3);
        auto t0 = Clock::now();
        for (int i = 0; i < 3; i++)
            browsers.emplace_back([&, i] {
                times[i] = curl_timed(proxy->port(), url("three.flv"),
                                      dir.file("three" + std::to_string(i)));
            });
        for (auto& b : browsers) b.join();
        three_last = since(t0);
        for (int i = 0; i < 3; i++)
            three_same += times[i].status == 0 &&
                          tarvo_test::read_file(dir.file("three" + std::to_string(i))) == body;
        three_origin = origin_bytes(nginx, "/slow/three.flv");
    }

    const double size = static_cast<double>(body.size());
    double rate_mib = std::atof(rate.c_str());
    std::printf("%d MiB at limit_rate %s per connection\n", mib, rate.c_str());
    std::printf("curl direct (1 connection)     %6.1f s, first byte %.1f ms\n", direct.last_byte,
                direct.first_byte * 1000);
    std::printf("aria2c -x5 -s5 -k1M            %6.1f s\n", aria_s);
    std::printf("axel -n 5                      %6.1f s\n", axel_s);
    std::printf(
        "store alone (max_thread 5)     %6.1f s to the browser's last byte, %.1f s to complete "
        "and freed; body %s; peak RSS %ld KiB\n",
        last_byte, freed, same ? "identical" : "DIFFERENT", peak_kb);
    std::printf(
        "curl through tarvoproxy        %6.1f s, first byte %.1f ms; body %s; origin %.3f x size\n",
        proxied.last_byte, proxied.first_byte * 1000, proxied_same ? "identical" : "DIFFERENT",
        proxied_origin / size);
    std::printf(
        "3 curls at once via tarvoproxy %6.1f s to the last client's last byte; %d of 3 "
        "identical; origin %.3f x size\n",
        three_last, three_same, three_origin / size);
    std::printf("the worker schedule allows %.1f s; store / schedule %.2f\n",
                schedule_allows(mib, rate_mib), last_byte / schedule_allows(mib, rate_mib));
    std::printf(
        "ratios to curl direct: tarvoproxy %.2f, 3 via tarvoproxy %.2f, aria2c %.2f, axel %.2f, "
        "store alone %.2f; tarvoproxy / aria2c %.2f, tarvoproxy / axel %.2f\n",
        direct.last_byte / proxied.last_byte, direct.last_byte / three_last,
        direct.last_byte / aria_s, direct.last_byte / axel_s, direct.last_byte / last_byte,
        proxied.last_byte / aria_s, proxied.last_byte / axel_s);
    return 0;
}
