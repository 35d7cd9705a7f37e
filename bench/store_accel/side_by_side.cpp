/*
 * Compares downloaders on an nginx origin that limits every connection to a per-location rate from
 * its first byte. Each run fetches its own hard-linked copy of a sized FLV body with curl, aria2c,
 * axel, or curl through a fresh tarvoproxy on the gradual ("parts") or the fast schedule.
 * Bench::tool times the run, checks the output against the source file and counts the origin
 * connections for that run's URI in the access log. matrix repeats all five over sizes and rates,
 * stalled sends fast and aria2c through a relay that slows one connection to a crawl, and
 * concurrent compares ten simultaneous downloads through one proxy against aria2c -j by CPU per
 * GiB and peak memory.
 */
#include "side_by_side.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "nginx_process.h"
#include "platform/blocking_tcp.h"
#include "platform/child_process.h"
#include "platform/process_cpu.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The vector is taken by value, so sorting leaves the caller's copy alone. An empty vector gives
// 0, and an even count averages the two middle values: {3, 1, 4, 2} sorts to 1 2 3 4 and gives
// 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Empty items are dropped, so "20,,100," gives {"20", "100"} and an empty string gives no items.
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty()) out.push_back(item);
    return out;
}

// The origin of the comparison: every connection limited from its first
// byte (limit_rate_after 0), small socket buffers and send chunks, so that a
// fresh connection cannot burst its first second and short ranges cost what
// they cost on a real server. /rX/ serves www at X per connection.
class HonestOrigin {
  public:
    // Both config lambdas ignore their int argument. The log line has four space-separated fields
    // in the order that connections() reads them back. Each rate in `rates` gets its own /r<rate>/
    // location.
    HonestOrigin(const fs::path& dir, const std::vector<std::string>& rates)
        : dir_(dir),
          nginx_(
              dir,
              [dir](int) {
                  return "  log_format side '$connection $status $body_bytes_sent $uri';\n"
                         "  access_log " +
                         (dir / "access.log").string() +
                         " side;\n  sendfile_max_chunk 64k;\n  keepalive_requests 10000;\n";
              },
              [dir, rates](int) {
                  std::string c;
                  // For example, "2m" gives location /r2m/, limited to 2m per connection from byte
                  // 0.
                  for (const auto& r : rates)
                      c += "    location /r" + r + "/ { alias " + (dir / "www").string() +
                           "/; limit_rate " + r + "; limit_rate_after 0; }\n";
                  return c;
              },
              "sndbuf=128k") {}
    bool ok() const { return nginx_.ok(); }
    int port() const { return nginx_.port(); }
    fs::path root() const { return nginx_.root(); }
    // Connections that served `uri`.
    int connections(const std::string& uri) const {
        // Counts distinct connection serials, so a keep-alive connection that served several
        // ranges of the URI counts once. Every run uses a unique file name, so the count belongs
        // to that run alone. The whole log is reread on each call.
        std::set<std::string> c;
        std::istringstream in(tarvo_test::read_file(dir_ / "access.log"));
        std::string conn, status, bytes, u;
        while (in >> conn >> status >> bytes >> u)
            if (u == uri) c.insert(conn);
        return static_cast<int>(c.size());
    }

  private:
    fs::path dir_;
    tarvo_test::NginxProcess nginx_;
};

// A relay in front of the origin whose `stall`-th accepted connection (from
// 1, counted since reset) passes the answer on at one byte per second.
class StallRelay {
  public:
    // Port 0 lets the system pick a free port, which port() reads back. Accepting starts at once,
    // in its own thread.
    StallRelay(int origin_port, int stall) : origin_(origin_port), stall_(stall) {
        listener_.listen("127.0.0.1", 0);
        thread_ = std::thread([this] { accept_loop(); });
    }
    // The accept thread is joined first, so pumps_ no longer grows while the pumps are joined.
    // Each pump sees quit_ after a receive timeout or, in the stalled direction, after its
    // one-second sleep.
    ~StallRelay() {
        quit_ = true;
        thread_.join();
        for (auto& t : pumps_) t.join();
    }
    int port() const { return listener_.port(); }
    // Restarts the count from 1, so the stall_-th connection of the next run is the slow one.
    // stalled() calls this before each relayed run.
    void reset() { accepted_ = 0; }

  private:
    void accept_loop() {
        while (!quit_) {
            // The 200 ms accept timeout lets the loop see quit_.
            platform::TcpSocket c = listener_.accept(200);
            if (!c.valid()) continue;
            // Connections whose origin connect then fails still count.
            int n = ++accepted_;
            // Both pumps share the pair through the shared_ptr, so the sockets outlive this loop
            // iteration. If the origin connect fails, the client socket is closed along with the
            // pair.
            auto pair = std::make_shared<Pair>();
            pair->client = std::move(c);
            if (pair->server.connect("127.0.0.1", origin_) != 0) continue;
            bool slow = n == stall_;
            // Only the origin-to-client direction of the chosen connection is slowed; requests
            // always pass at full speed.
            pumps_.emplace_back([this, pair] { pump(pair, true, false); });
            pumps_.emplace_back([this, pair, slow] { pump(pair, false, slow); });
        }
    }
    struct Pair {
        platform::TcpSocket client, server;
        std::atomic<bool> done{false};
    };
    void pump(const std::shared_ptr<Pair>& p, bool upstream, bool slow) {
        platform::TcpSocket& from = upstream ? p->client : p->server;
        platform::TcpSocket& to = upstream ? p->server : p->client;
        std::string buf;
        bool eof = false;
        while (!quit_ && !p->done) {
            // The stalled direction reads only when it has passed everything
            // on, so that the origin meets a full window.
            if (!eof && buf.size() < (slow ? 1u : 65536u)) {
                auto t0 = Clock::now();
                // A negative return that comes back in under a millisecond is taken as end of
                // stream. One that took longer counts as a timed-out wait, and the loop reads
                // again.
                long n = from.recv_some(buf, slow ? 5 : 200);
                if (n == 0 || (n < 0 && since(t0) < 0.001)) eof = true;
            }
            // With nothing buffered, the pump leaves once the stream has ended and otherwise goes
            // back to reading.
            if (buf.empty()) {
                if (eof) break;
                continue;
            }
            // The slow direction sends one byte and then sleeps a second, which gives one byte per
            // second.
            std::size_t take = slow ? 1 : buf.size();
            if (to.send_all(buf.data(), take) != 0) break;
            buf.erase(0, take);
            if (slow) std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        // Setting the shared flag stops the other direction too, for example the origin side once
        // the client has closed.
        p->done = true;
    }
    int origin_;
    int stall_;
    platform::TcpListener listener_;
    std::atomic<bool> quit_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
    std::vector<std::thread> pumps_;
};

// seconds is -1 when curl fails and stays 0 when the proxy does not start.
struct Run {
    double seconds = 0;
    bool same = false;
    int connections = 0;
};

// Empties the proxy variables, so the child tools connect directly unless curl is given -x.
platform::ChildOptions no_proxy_env() {
    platform::ChildOptions o;
    o.env = {{"http_proxy", ""}, {"HTTP_PROXY", ""}, {"all_proxy", ""}, {"no_proxy", ""}};
    return o;
}

// Uses curl's own total time rather than the wall clock around the process, and returns -1 on a
// nonzero exit.
double curl_total(int proxy_port, const std::string& url, const std::string& out) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-s", "--noproxy", "", "-o", out, "-w",
                                     "%{time_total}"};
    if (proxy_port > 0)
        argv.insert(argv.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxy_port)});
    argv.push_back(url);
    std::string text;
    if (platform::run_program(argv, text, 900000, no_proxy_env()) != 0) return -1;
    return std::atof(text.c_str());
}

// Measures wall time around the whole process, startup included. A nonzero exit is only reported;
// the time is still returned.
double timed(const std::vector<std::string>& argv) {
    std::string out;
    auto t0 = Clock::now();
    int rc = platform::run_program(argv, out, 900000, no_proxy_env());
    if (rc != 0) std::fprintf(stderr, "%s exited %d\n", argv[0].c_str(), rc);
    return since(t0);
}

class Bench {
  public:
    // Holds the origin by reference, so the origin must outlive the Bench.
    Bench(const fs::path& dir, HonestOrigin& origin) : dir_(dir), origin_(origin) {}

    // A name of its own for every run, so that a proxy's cache and the
    // origin's log tell runs apart: a hard link to the sized file.
    std::string link(int mib, const std::string& tag) {
        // The source for each size is written once: the 13-byte FLV header and then pattern bytes
        // seeded with the size, mib MiB in total. 20 gives 20971520 bytes, 20971507 of them
        // pattern. runs_ and the tag keep each link name new, e.g. v20_fast_7.flv, and a hard link
        // costs no copy.
        fs::path src = origin_.root() / ("v" + std::to_string(mib) + ".flv");
        if (!fs::exists(src)) {
            std::string body("FLV\x01\x05\x00\x00\x00\x09\x00\x00\x00\x00", 13);
            body += tarvo_test::pattern_bytes((static_cast<std::size_t>(mib) << 20) - body.size(),
                                              static_cast<uint32_t>(mib));
            tarvo_test::write_file(src, body);
        }
        std::string name =
            "v" + std::to_string(mib) + "_" + tag + "_" + std::to_string(++runs_) + ".flv";
        fs::create_hard_link(src, origin_.root() / name);
        return name;
    }
    // Reads the whole source file on each call.
    std::string body(int mib) {
        return tarvo_test::read_file(origin_.root() / ("v" + std::to_string(mib) + ".flv"));
    }

    // A nonzero `port` replaces the origin port in the URL, which is how stalled() routes through
    // the relay. Any `what` other than curl, aria2c and axel runs a proxy, and only "fast" turns
    // on the fast schedule. The old output is removed first, so a stale file cannot count as
    // identical.
    Run tool(const std::string& what, int mib, const std::string& rate, int port = 0) {
        std::string name = link(mib, what);
        std::string uri = "/r" + rate + "/" + name;
        std::string url = "http://127.0.0.1:" + std::to_string(port ? port : origin_.port()) + uri;
        std::string out = (dir_ / (what + ".out")).string();
        fs::remove(out);
        Run r;
        if (what == "curl") {
            r.seconds = curl_total(0, url, out);
        } else if (what == "aria2c") {
            // aria2c writes what.out into dir_, the same path as `out`.
            r.seconds = timed({"/usr/bin/aria2c", "-q", "-x5", "-s5", "-k1M", "--dir",
                               dir_.string(), "-o", what + ".out", "--allow-overwrite=true", url});
        } else if (what == "axel") {
            r.seconds = timed({"/usr/bin/axel", "-q", "-n", "5", "-o", out, url});
        } else {
            proxy_test::TarvoProxyOptions o;
            o.http_max_threads = 5;
            o.fast_schedule = what == "fast" ? 1 : 0;
            // runs_ was just raised by link(), so each run gets a new proxy directory and an empty
            // cache. The directory is removed only after the proxy's scope has ended.
            fs::path pdir = dir_ / ("proxy_" + std::to_string(runs_));
            {
                proxy_test::TarvoProxy proxy(pdir, o);
                if (!proxy.ok()) {
                    std::fprintf(stderr, "tarvoproxy did not start\n%s\n", proxy.log().c_str());
                    // On this path the link and any output stay in place, and the Run reports 0
                    // seconds and a differing body.
                    return r;
                }
                r.seconds = curl_total(proxy.port(), url, out);
            }
            fs::remove_all(pdir);
        }
        // The connection count uses the full /r<rate>/ URI. Only the link is removed; the sized
        // source stays for later runs.
        r.same = tarvo_test::read_file(out) == body(mib);
        r.connections = origin_.connections(uri);
        fs::remove(out);
        fs::remove(origin_.root() / name);
        return r;
    }

  private:
    fs::path dir_;
    HonestOrigin& origin_;
    int runs_ = 0;
};

// The base order that matrix rotates. "parts" and "fast" both take the proxy branch of
// Bench::tool.
const std::vector<std::string> kTools = {"curl", "aria2c", "axel", "parts", "fast"};

void matrix(Bench& bench, int rounds, const std::vector<int>& sizes,
            const std::vector<std::string>& rates) {
    for (int mib : sizes) {
        for (const auto& rate : rates) {
            std::map<std::string, std::vector<double>> secs;
            std::map<std::string, std::vector<int>> conns;
            int differ = 0;
            for (int round = 0; round < rounds; round++) {
                // Alternation: each round starts one tool later, so that no tool
                // always meets the machine in the same state.
                for (std::size_t i = 0; i < kTools.size(); i++) {
                    // In round 1, for example, the order is aria2c, axel, parts, fast, curl.
                    const std::string& t = kTools[(i + round) % kTools.size()];
                    Run r = bench.tool(t, mib, rate);
                    secs[t].push_back(r.seconds);
                    conns[t].push_back(r.connections);
                    if (!r.same) {
                        differ++;
                        std::fprintf(stderr, "%s: body differs (%d MiB at %s)\n", t.c_str(), mib,
                                     rate.c_str());
                    }
                }
            }
            std::printf("\n%d MiB at %s per connection, %d rounds (median s, runs, connections)\n",
                        mib, rate.c_str(), rounds);
            for (const auto& t : kTools) {
                std::printf("  %-22s %7.2f s   [",
                            t == "parts"    ? "tarvoproxy gradual"
                            : t == "fast"   ? "tarvoproxy fast"
                            : t == "aria2c" ? "aria2c -x5 -s5 -k1M"
                            : t == "axel"   ? "axel -n5"
                                            : "curl direct",
                            median(secs[t]));
                for (double s : secs[t]) std::printf(" %.2f", s);
                std::printf(" ]  conns");
                for (int c : conns[t]) std::printf(" %d", c);
                std::printf("\n");
            }
            double fast = median(secs["fast"]);
            // side_by_side_main keeps rounds at 1 or more, so these vectors are never empty here.
            double worst_fast = *std::max_element(secs["fast"].begin(), secs["fast"].end());
            double best_parts = *std::min_element(secs["parts"].begin(), secs["parts"].end());
            // A fast/x ratio below 1 means the fast schedule finished first; curl/fast is the
            // speedup over one connection.
            std::printf(
                "  ratios: fast/aria2c %.2f, fast/axel %.2f, fast/gradual %.2f, gradual/aria2c "
                "%.2f, curl/fast %.2f; slowest fast %.2f s vs fastest gradual %.2f s; %d bodies "
                "differ\n",
                fast / median(secs["aria2c"]), fast / median(secs["axel"]),
                fast / median(secs["parts"]), median(secs["parts"]) / median(secs["aria2c"]),
                median(secs["curl"]) / fast, worst_fast, best_parts, differ);
            std::fflush(stdout);
        }
    }
}

void stalled(Bench& bench, HonestOrigin& origin, int rounds, int mib, const std::string& rate) {
    // Only the second connection accepted since the last reset crawls, so a downloader that opens
    // several connections has one slow part to wait for or work around.
    StallRelay relay(origin.port(), 2);
    std::map<std::string, std::vector<double>> secs;
    int differ = 0;
    for (int round = 0; round < rounds; round++) {
        for (const char* what : {"fast", "aria2c"}) {
            Run plain = bench.tool(what, mib, rate);
            relay.reset();
            Run held = bench.tool(what, mib, rate, relay.port());
            secs[what].push_back(plain.seconds);
            secs[std::string(what) + " stalled"].push_back(held.seconds);
            // Each differing body adds 1, since !same is 0 or 1.
            differ += !plain.same + !held.same;
        }
    }
    auto line = [&](const char* label, const std::string& what) {
        double plain = median(secs[what]), held = median(secs[what + " stalled"]);
        std::printf("  %-16s %.2f s unstalled, %.2f s stalled (%.2f x)\n", label, plain, held,
                    held / plain);
    };
    std::printf("\nstalled: %d MiB at %s, the second connection at 1 byte/s, median of %d\n", mib,
                rate.c_str(), rounds);
    line("tarvoproxy fast", "fast");
    line("aria2c", "aria2c");
    if (differ > 0) std::printf("  %d BODIES DIFFER\n", differ);
    std::fflush(stdout);
}

void concurrent(const fs::path& dir, HonestOrigin& origin, int n, int mib,
                const std::string& rate) {
    // A separate Bench used only to make names and read the body. Its own runs_ starts at 0, and
    // the tags c0 to c(n-1) keep its names apart from the main Bench's.
    Bench names(dir, origin);
    std::vector<std::string> urls;
    for (int i = 0; i < n; i++) {
        std::string tag = "c";
        tag += std::to_string(i);
        urls.push_back("http://127.0.0.1:" + std::to_string(origin.port()) + "/r" + rate + "/" +
                       names.link(mib, tag));
    }
    // For example, 10 downloads of 50 MiB are 500 / 1024 ≈ 0.488 GiB.
    const double gib = static_cast<double>(n) * mib / 1024.0;

    // tarvoproxy, fast schedule: one proxy, n browsers at once.
    double proxy_wall = 0, proxy_cpu = 0;
    long proxy_peak = 0;
    int proxy_same = 0;
    {
        proxy_test::TarvoProxyOptions o;
        o.http_max_threads = 5;
        o.fast_schedule = 1;
        proxy_test::TarvoProxy proxy(dir / "proxy_concurrent", o);
        if (!proxy.ok()) return;
        std::atomic<bool> sampling{true};
        // Polls the proxy process's resident memory every 50 ms, so a peak between samples can be
        // missed.
        std::thread sampler([&] {
            while (sampling) {
                proxy_peak = std::max(proxy_peak, platform::process_rss_kb(proxy.pid()));
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        });
        // CPU time is taken as a difference, so proxy startup before this point is left out.
        long cpu0 = platform::process_cpu_ms(proxy.pid());
        auto t0 = Clock::now();
        std::vector<std::thread> browsers;
        std::vector<double> secs(static_cast<std::size_t>(n));
        for (int i = 0; i < n; i++)
            browsers.emplace_back([&, i] {
                secs[static_cast<std::size_t>(i)] =
                    curl_total(proxy.port(), urls[static_cast<std::size_t>(i)],
                               (dir / ("conc" + std::to_string(i))).string());
            });
        for (auto& b : browsers) b.join();
        proxy_wall = since(t0);
        // The downloads end (file renamed, statistics sent) a little after the browsers.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        proxy_cpu = (platform::process_cpu_ms(proxy.pid()) - cpu0) / 1000.0;
        sampling = false;
        sampler.join();
        // The body is read once, and each output is compared and then removed.
        const std::string body = names.body(mib);
        for (int i = 0; i < n; i++) {
            fs::path f = dir / ("conc" + std::to_string(i));
            proxy_same += tarvo_test::read_file(f) == body;
            fs::remove(f);
        }
    }
    fs::remove_all(dir / "proxy_concurrent");

    // aria2c, n downloads at once with five connections each.
    std::string list;
    for (const auto& u : urls) list += u + "\n";
    tarvo_test::write_file(dir / "aria.list", list);
    fs::create_directories(dir / "aria");
    std::string timing = (dir / "aria.time").string();
    // GNU time writes elapsed, user and system seconds and the maximum resident set in KiB. aria2c
    // -j n runs all the list entries at once, five connections each, on the same file names the
    // proxy just served.
    timed({"/usr/bin/time", "-f", "%e %U %S %M", "-o", timing, "/usr/bin/aria2c", "-q", "-j",
           std::to_string(n), "-x5", "-s5", "-k1M", "--dir", (dir / "aria").string(), "-i",
           (dir / "aria.list").string()});
    double aria_wall = 0, aria_user = 0, aria_sys = 0;
    long aria_peak = 0;
    std::sscanf(tarvo_test::read_file(timing).c_str(), "%lf %lf %lf %ld", &aria_wall, &aria_user,
                &aria_sys, &aria_peak);
    fs::remove_all(dir / "aria");

    // The last ratio compares CPU seconds per GiB of the proxy with those of aria2c.
    std::printf(
        "\n%d downloads of %d MiB at once, %s per connection\n"
        "  tarvoproxy fast      %6.2f s, CPU %.2f s = %.2f s/GiB, peak RSS %ld KiB, %d of %d "
        "identical\n"
        "  aria2c -j%d -x5      %6.2f s, CPU %.2f s = %.2f s/GiB, peak RSS %ld KiB\n"
        "  CPU per GiB tarvoproxy / aria2c %.2f\n",
        n, mib, rate.c_str(), proxy_wall, proxy_cpu, proxy_cpu / gib, proxy_peak, proxy_same, n, n,
        aria_wall, aria_user + aria_sys, (aria_user + aria_sys) / gib, aria_peak,
        (proxy_cpu / gib) / ((aria_user + aria_sys) / gib));
    std::fflush(stdout);
}

}  // namespace

// argv starts after --side-by-side. Unknown arguments, and an option whose value is missing at the
// end, are ignored. A value that is not a number reads as 0 in --sizes.
int side_by_side_main(int argc, char** argv) {
    int rounds = 3;
    std::vector<int> sizes = {20, 100};
    std::vector<std::string> rates = {"1m", "2m"};
    bool matrix_too = true, stall = true, conc = true;
    for (int i = 0; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--help") {
            std::printf(
                "store_accel_bench --side-by-side [--rounds N] [--sizes A,B] [--rates X,Y] "
                "[--no-stall] [--no-concurrent] [--only-stall]\n");
            return 0;
        }
        if (a == "--only-stall")
            matrix_too = conc = false;
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--sizes" && i + 1 < argc) {
            sizes.clear();
            for (const auto& s : split_list(argv[++i])) sizes.push_back(std::atoi(s.c_str()));
        } else if (a == "--rates" && i + 1 < argc)
            rates = split_list(argv[++i]);
        else if (a == "--no-stall")
            stall = false;
        else if (a == "--no-concurrent")
            conc = false;
    }
    // stalled and concurrent always use 2m, so the origin needs a /r2m/ location even when --rates
    // leaves 2m out.
    std::vector<std::string> all_rates = rates;
    if (std::find(all_rates.begin(), all_rates.end(), "2m") == all_rates.end())
        all_rates.push_back("2m");
    tarvo_test::TempDir dir;
    HonestOrigin origin(dir.path() / "nginx", all_rates);
    if (!origin.ok()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    Bench bench(dir.path(), origin);
    if (matrix_too) matrix(bench, rounds, sizes, rates);
    // Both tests use fixed sizes: 20 MiB for the stall and ten downloads of 50 MiB at once.
    if (stall) stalled(bench, origin, rounds, 20, "2m");
    if (conc) concurrent(dir.path(), origin, 10, 50, "2m");
    return 0;
}
