// proxy_relay: the same nginx on loopback, reached directly and through
// tarvoproxy, tinyproxy and squid (caching off), all in one run.
//
//   1. MB/s of a 1 GiB download with curl;
//   2. requests per second of 20,000 requests for a 1 KiB file at
//      concurrency 50 with ab;
//   3. tarvoproxy's peak resident memory while (2) runs;
//   4. requests per second and failed requests of 50,000 requests at
//      concurrency 1,000 through tarvoproxy (ab -c 1000 -n 50000 -X).
//
// It also prints the CPU time tarvoproxy spent per GiB and per request: on a
// machine shared with other work the wall-clock figures swing widely, while
// the work per unit barely moves, so compare builds by those.
//
// With --base PROGRAM a second tarvoproxy, started from PROGRAM (another
// build: the base of a change), runs beside this build's. Both are measured
// --rounds times, in alternating order, and the medians and their ratios
// (this build / base) are printed.
//
// With --tls MiB it measures HTTPS instead: MB/s of one download of that
// size from nginx over TLS, fetched directly and through a tarvoproxy that
// intercepts the site (TLS with curl under the proxy's local authority, TLS
// again from the proxy to nginx under a test authority), and their ratio.
//
// With --tls-rtt MS N it measures the proxy's work for intercepted requests
// to a far server: N small HTTPS requests one after another, each through the
// intercepting proxy to nginx behind a relay that holds every byte MS/2
// milliseconds each way (a round trip of MS). It prints the proxy's CPU time
// per request, and with --base the base build's beside it (they take turns).
//
// Usage: proxy_relay [requests] [concurrency] [--base PROGRAM] [--rounds N]
//        (defaults 20000 50, one round)
//        proxy_relay --tls MiB
//        proxy_relay --tls-rtt MS N [--base PROGRAM] [--rounds N]
// Everything listens on 127.0.0.1 only and lives in a temporary folder.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "harness.h"
#include "nginx_process.h"
#include "platform/process_cpu.h"
#include "test_pki.h"

using namespace proxy_test;
namespace fs = std::filesystem;

namespace {

constexpr int kCrowdClients = 1000;
constexpr int kCrowdRequests = 50000;

struct Proxy {
    std::string name;
    int port = 0;  // 0: direct
    platform::ChildProcess* child = nullptr;
};

bool start_tinyproxy(const fs::path& dir, platform::ChildProcess& child, int& port) {
    fs::create_directories(dir);
    port = platform::free_loopback_port();
    std::ostringstream c;
    c << "Port " << port << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 1000\n"
      << "LogLevel Critical\nLogFile \"" << (dir / "tinyproxy.log").string() << "\"\n"
      << "PidFile \"" << (dir / "tinyproxy.pid").string() << "\"\nAllow 127.0.0.1\n"
      << "DisableViaHeader Yes\n";
    write_file(dir / "tinyproxy.conf", c.str());
    platform::ChildOptions o;
    o.stderr_path = (dir / "stderr.txt").string();
    if (child.start({"/usr/bin/tinyproxy", "-d", "-c", (dir / "tinyproxy.conf").string()}, o) != 0)
        return false;
    return wait_listening(port, 10000);
}

bool start_squid(const fs::path& dir, platform::ChildProcess& child, int& port) {
    fs::create_directories(dir);
    // squid drops to its own user: its files live in a folder it may write.
    fs::permissions(dir, fs::perms::all);
    port = platform::free_loopback_port();
    std::string d = dir.string();
    std::ostringstream c;
    c << "http_port 127.0.0.1:" << port << "\n"
      << "acl localnet src 127.0.0.1/32\nhttp_access allow localnet\nhttp_access deny all\n"
      << "cache deny all\ncache_mem 8 MB\naccess_log none\n"
      << "cache_log " << d << "/cache.log\npid_filename " << d << "/squid.pid\n"
      << "coredump_dir " << d << "\nshutdown_lifetime 1 seconds\n"
      << "forwarded_for delete\nvia off\n";
    write_file(dir / "squid.conf", c.str());
    platform::ChildOptions o;
    o.stderr_path = (dir / "stderr.txt").string();
    if (child.start({"/usr/sbin/squid", "-N", "-f", (dir / "squid.conf").string()}, o) != 0)
        return false;
    return wait_listening(port, 20000);
}

double download_mbps(int proxy_port, const std::string& url) {
    std::vector<std::string> args = {"-o", "/dev/null", "-w", "%{speed_download} %{size_download}"};
    args.push_back(url);
    auto r = curl(proxy_port, args, 600000);
    double speed = 0, size = 0;
    std::sscanf(r.output.c_str(), "%lf %lf", &speed, &size);
    if (r.status != 0 || size != static_cast<double>(1ull << 30)) return -1;
    return speed / 1e6;
}

double requests_per_second(int proxy_port, const std::string& url, int n, int c,
                           long* failed_out = nullptr) {
    std::vector<std::string> argv = {"/usr/bin/ab",    "-q", "-r", "-n", std::to_string(n), "-c",
                                     std::to_string(c)};
    if (proxy_port > 0) {
        argv.push_back("-X");
        argv.push_back("127.0.0.1:" + std::to_string(proxy_port));
    }
    argv.push_back(url);
    std::string out;
    platform::ChildOptions o;
    int st = platform::run_program(argv, out, 600000, o);
    auto p = out.find("Requests per second:");
    auto f = out.find("Failed requests:");
    if (st != 0 || p == std::string::npos) return -1;
    long failed = f == std::string::npos ? 0 : std::atol(out.c_str() + f + 16);
    if (failed_out) *failed_out = failed;
    if (failed > 0) std::fprintf(stderr, "  (%ld failed requests)\n", failed);
    return std::atof(out.c_str() + p + 20);
}

// MB/s of one HTTPS download of `bytes` through `proxy_port` (0: direct),
// trusting only `cacert`; -1 when it failed or came short.
double tls_download_mbps(int proxy_port, const std::string& url, const std::string& cacert,
                         std::uint64_t bytes) {
    auto r = curl(
        proxy_port,
        {"--cacert", cacert, "-o", "/dev/null", "-w", "%{speed_download} %{size_download}", url},
        600000);
    double speed = 0, size = 0;
    std::sscanf(r.output.c_str(), "%lf %lf", &speed, &size);
    if (r.status != 0 || size != static_cast<double>(bytes)) return -1;
    return speed / 1e6;
}

// nginx serving `dir`/www over TLS on a free port of 127.0.0.1, with a
// certificate for "localhost" under the test authority `pki`.
struct TlsOrigin {
    TlsOrigin(const fs::path& dir, https_test::TestPki& pki)
        : port(platform::free_loopback_port()) {
        auto [cert, key] = pki.server("origin", https_test::CertKind::good);
        nginx = std::make_unique<tarvo_test::NginxProcess>(
            dir,
            [port = port, dir, cert = cert, key = key](int) {
                return "  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                       " ssl;\n    ssl_certificate " + cert + ";\n    ssl_certificate_key " + key +
                       ";\n    access_log off;\n    root " + (dir / "www").string() + ";\n  }\n";
            },
            [](int) { return std::string(); });
        if (!nginx->ok()) std::fprintf(stderr, "nginx did not start\n");
    }
    bool ok() const { return nginx->ok(); }
    fs::path root() const { return nginx->root(); }

    int port;
    std::unique_ptr<tarvo_test::NginxProcess> nginx;
};

// A tarvoproxy (this build, or `program`) in `dir` that intercepts
// localhost:`port` and trusts `trust_file` upstream, once it has made its
// local authority (`dir`/tarvo-ca/ca.pem); null when it did not start.
std::unique_ptr<TarvoProxy> start_intercepting(const fs::path& dir, int port,
                                               const std::string& trust_file,
                                               const std::string& program = "") {
    TarvoProxyOptions opts;
    opts.ini_extra = "[https]\r\nintercept=1\r\nhosts=localhost:" + std::to_string(port) + "\r\n";
    opts.env = {{"SSL_CERT_FILE", trust_file}};
    opts.program = program;
    auto p = std::make_unique<TarvoProxy>(dir, opts);
    if (!p->ok() ||
        !tarvo_test::wait_until([&] { return fs::exists(dir / "tarvo-ca" / "ca.pem"); })) {
        std::fprintf(stderr, "tarvoproxy did not start\n%s\n", p->log().c_str());
        p.reset();
    }
    return p;
}

int tls_mode(int mib) {
    TempDir dir;
    https_test::TestPki pki(dir.path() / "pki");
    TlsOrigin origin(dir.path() / "nginx", pki);
    if (!origin.ok()) return 1;
    const int tls_port = origin.port;
    const std::uint64_t bytes = static_cast<std::uint64_t>(mib) << 20;
    write_file(origin.root() / "big.bin", "");
    fs::resize_file(origin.root() / "big.bin", bytes);
    auto tarvo = start_intercepting(dir.path() / "proxy", tls_port, pki.ca_file());
    if (!tarvo) return 1;
    const std::string local_ca = (dir.path() / "proxy" / "tarvo-ca" / "ca.pem").string();
    const std::string url = "https://localhost:" + std::to_string(tls_port) + "/big.bin";
    double direct = tls_download_mbps(0, url, pki.ca_file(), bytes);
    double through = tls_download_mbps(tarvo->port(), url, local_ca, bytes);
    std::printf("HTTPS download of %d MiB\n", mib);
    std::printf("  direct TLS:                 %10.1f MB/s\n", direct);
    std::printf("  through intercepting proxy: %10.1f MB/s\n", through);
    if (direct > 0 && through > 0)
        std::printf("  ratio (proxy / direct):     %10.3f\n", through / direct);
    return direct > 0 && through > 0 ? 0 : 1;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// CPU milliseconds and wall milliseconds per request of `n` HTTPS requests
// for `url` through `proxy` (trusting `cacert`); -1 when one failed.
std::pair<double, double> tls_requests_cost(const TarvoProxy& proxy, const std::string& url,
                                            const std::string& cacert, int n) {
    long cpu0 = platform::process_cpu_ms(proxy.pid());
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; i++) {
        auto r = curl(proxy.port(),
                      {"--cacert", cacert, "-o", "/dev/null", "-w", "%{http_code}", url}, 60000);
        if (r.status != 0 || r.output != "200") {
            std::fprintf(stderr, "request %d failed: curl %d, %s\n", i, r.status, r.output.c_str());
            return {-1, -1};
        }
    }
    auto wall = std::chrono::steady_clock::now() - t0;
    long cpu = platform::process_cpu_ms(proxy.pid()) - cpu0;
    return {static_cast<double>(cpu) / n,
            std::chrono::duration<double, std::milli>(wall).count() / n};
}

int tls_rtt_mode(int rtt_ms, int n, const std::string& base_program, int rounds) {
    TempDir dir;
    https_test::TestPki pki(dir.path() / "pki");
    TlsOrigin origin(dir.path() / "nginx", pki);
    if (!origin.ok()) return 1;
    const int tls_port = origin.port;
    write_file(origin.root() / "1k.bin", pattern_bytes(1024, 1));
    proxy_bench::DelayRelay relay(tls_port, rtt_ms / 2);
    if (!relay.ok()) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    auto mine = start_intercepting(dir.path() / "proxy", relay.port(), pki.ca_file());
    auto base = base_program.empty() ? nullptr
                                     : start_intercepting(dir.path() / "base", relay.port(),
                                                          pki.ca_file(), base_program);
    if (!mine || (!base_program.empty() && !base)) return 1;
    const std::string url = "https://localhost:" + std::to_string(relay.port()) + "/1k.bin";
    auto ca_of = [&](const char* name) {
        return (dir.path() / name / "tarvo-ca" / "ca.pem").string();
    };
    std::printf("%d intercepted HTTPS requests, server round trip %d ms\n", n, rtt_ms);
    std::printf("%-16s %18s %18s\n", "", "CPU ms per req", "wall ms per req");
    std::vector<double> mine_cpu, base_cpu;
    for (int round = 0; round < rounds; round++) {
        bool base_first = base && round % 2 == 1;
        auto run = [&](TarvoProxy& p, const char* name, std::vector<double>& cpu) {
            auto [c, w] = tls_requests_cost(p, url, ca_of(name), n);
            std::printf("%-16s %18.2f %18.1f\n", name[0] == 'p' ? "tarvoproxy" : "tarvoproxy-base",
                        c, w);
            std::fflush(stdout);
            cpu.push_back(c);
        };
        if (base_first) run(*base, "base", base_cpu);
        run(*mine, "proxy", mine_cpu);
        if (base && !base_first) run(*base, "base", base_cpu);
    }
    if (base && median(base_cpu) > 0)
        std::printf("CPU per request, this build / base (medians of %d rounds): %.3f\n", rounds,
                    median(mine_cpu) / median(base_cpu));
    return 0;
}

// What one proxy did in one round.
struct Round {
    double mbps = 0;     // 1 GiB download
    double rps = 0;      // ab run
    long dl_cpu_ms = 0;  // CPU time of the proxy during the download (tarvoproxy builds)
    long ab_cpu_ms = 0;  // ... during the ab run
    long base_kb = 0;    // resident memory before the ab run
    long peak_kb = 0;    // ... and its peak during it
};

// One round through `p`: the download, then the ab run. The CPU time and
// memory of a tarvoproxy (pid > 0) are sampled around them.
Round measure(const Proxy& p, int pid, const Nginx& nginx, int n, int c) {
    Round r;
    long cpu0 = pid > 0 ? platform::process_cpu_ms(pid) : 0;
    r.mbps = download_mbps(p.port, nginx.url("/big.bin"));
    long cpu1 = pid > 0 ? platform::process_cpu_ms(pid) : 0;
    std::atomic<bool> done{false};
    std::atomic<long> peak{0};
    std::thread sampler;
    if (pid > 0) {
        r.base_kb = platform::process_rss_kb(pid);
        sampler = std::thread([&] {
            while (!done) {
                long rss = platform::process_rss_kb(pid);
                if (rss > peak) peak = rss;
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    }
    r.rps = requests_per_second(p.port, nginx.url("/1k.bin"), n, c);
    if (pid > 0) {
        r.dl_cpu_ms = cpu1 - cpu0;
        r.ab_cpu_ms = platform::process_cpu_ms(pid) - cpu1;
    }
    done = true;
    if (sampler.joinable()) sampler.join();
    r.peak_kb = peak;
    return r;
}

// The medians of a tarvoproxy build's rounds.
struct Summary {
    double mbps, rps, gib_cpu_s, req_cpu_us;
};

Summary summarize(const std::vector<Round>& rounds, int n) {
    std::vector<double> mbps, rps, gib, req;
    for (const Round& r : rounds) {
        mbps.push_back(r.mbps);
        rps.push_back(r.rps);
        gib.push_back(r.dl_cpu_ms / 1000.0);
        req.push_back(n > 0 ? r.ab_cpu_ms * 1000.0 / n : 0.0);
    }
    return {median(mbps), median(rps), median(gib), median(req)};
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    std::string base_program;
    int rounds = 1;
    int tls_rtt_ms = -1, tls_rtt_n = 0;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--base" && i + 1 < argc)
            base_program = argv[++i];
        else if (a == "--rounds" && i + 1 < argc)
            rounds = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tls" && i + 1 < argc)
            return tls_mode(std::max(1, std::atoi(argv[++i])));
        else if (a == "--tls-rtt" && i + 2 < argc) {
            tls_rtt_ms = std::max(0, std::atoi(argv[++i]));
            tls_rtt_n = std::max(1, std::atoi(argv[++i]));
        } else
            positional.push_back(a);
    }
    if (tls_rtt_ms >= 0) return tls_rtt_mode(tls_rtt_ms, tls_rtt_n, base_program, rounds);
    int n = positional.size() > 0 ? std::atoi(positional[0].c_str()) : 20000;
    int c = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 50;

    TempDir dir;
    Nginx nginx(dir.path());
    if (!nginx.ok()) {
        std::fprintf(stderr, "nginx did not start\n");
        return 1;
    }
    // A sparse 1 GiB file: nginx sends it from the page cache without disk I/O.
    {
        write_file(nginx.root() / "big.bin", "");
        fs::resize_file(nginx.root() / "big.bin", 1ull << 30);
        write_file(nginx.root() / "1k.bin", pattern_bytes(1024, 1));
    }
    TarvoProxy tarvo(dir.path());
    if (!tarvo.ok()) {
        std::fprintf(stderr, "tarvoproxy did not start\n%s\n", tarvo.log().c_str());
        return 1;
    }
    std::unique_ptr<TarvoProxy> base;
    if (!base_program.empty()) {
        TarvoProxyOptions opts;
        opts.program = base_program;
        base = std::make_unique<TarvoProxy>(dir.path() / "base", opts);
        if (!base->ok()) {
            std::fprintf(stderr, "the base tarvoproxy did not start\n%s\n", base->log().c_str());
            return 1;
        }
    }
    platform::ChildProcess tiny_child, squid_child;
    int tiny_port = 0, squid_port = 0;
    bool tiny_ok = start_tinyproxy(dir.path() / "tinyproxy", tiny_child, tiny_port);
    bool squid_ok = start_squid(dir.path() / "squid", squid_child, squid_port);

    std::vector<Proxy> others = {{"direct", 0, nullptr}};
    if (tiny_ok)
        others.push_back({"tinyproxy", tiny_port, &tiny_child});
    else
        std::fprintf(stderr, "tinyproxy did not start\n");
    if (squid_ok)
        others.push_back({"squid", squid_port, &squid_child});
    else
        std::fprintf(stderr, "squid did not start\n");

    // The first read of the file fills the page cache; no proxy pays for it.
    download_mbps(0, nginx.url("/big.bin"));

    std::printf("%-16s %12s %12s %14s %14s\n", "", "1GiB MB/s", "req/s", "CPU s per GiB",
                "CPU us per req");
    double direct_mbps = 0, best_other_rps = 0;
    for (const auto& p : others) {
        Round r = measure(p, 0, nginx, n, c);
        std::printf("%-16s %12.0f %12.0f\n", p.name.c_str(), r.mbps, r.rps);
        std::fflush(stdout);
        if (p.name == "direct")
            direct_mbps = r.mbps;
        else
            best_other_rps = std::max(best_other_rps, r.rps);
    }

    // The builds under test take turns, so that a change in the machine's
    // load falls on both alike.
    Proxy mine{"tarvoproxy", tarvo.port(), nullptr};
    Proxy theirs{"tarvoproxy-base", base ? base->port() : 0, nullptr};
    std::vector<Round> mine_rounds, base_rounds;
    auto report = [](const Proxy& p, const Round& r, int requests) {
        std::printf("%-16s %12.0f %12.0f %14.2f %14.1f\n", p.name.c_str(), r.mbps, r.rps,
                    r.dl_cpu_ms / 1000.0, requests > 0 ? r.ab_cpu_ms * 1000.0 / requests : 0.0);
        std::fflush(stdout);
    };
    for (int round = 0; round < rounds; round++) {
        bool base_first = base && round % 2 == 1;
        if (base_first) {
            base_rounds.push_back(measure(theirs, base->pid(), nginx, n, c));
            report(theirs, base_rounds.back(), n);
        }
        mine_rounds.push_back(measure(mine, tarvo.pid(), nginx, n, c));
        report(mine, mine_rounds.back(), n);
        if (base && !base_first) {
            base_rounds.push_back(measure(theirs, base->pid(), nginx, n, c));
            report(theirs, base_rounds.back(), n);
        }
    }

    Summary m = summarize(mine_rounds, n);
    long base_kb = mine_rounds.front().base_kb, peak_kb = 0;
    for (const Round& r : mine_rounds) peak_kb = std::max(peak_kb, r.peak_kb);
    std::printf("\ntarvoproxy resident memory during the ab run: %ld KiB before, %ld KiB peak\n",
                base_kb, peak_kb);
    std::printf("tarvoproxy CPU time: %.2f s per GiB, %.1f us per request%s\n", m.gib_cpu_s,
                m.req_cpu_us, rounds > 1 ? " (medians)" : "");
    if (direct_mbps > 0)
        std::printf("throughput vs direct: %.2f (aim >= 0.7)\n", m.mbps / direct_mbps);
    if (best_other_rps > 0)
        std::printf("req/s vs best of tinyproxy and squid: %.2f (aim >= 1.5)\n",
                    m.rps / best_other_rps);
    if (base) {
        Summary b = summarize(base_rounds, n);
        auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
        std::printf(
            "this build / base, medians of %d rounds: MB/s %.2f, req/s %.2f, "
            "CPU per GiB %.2f, CPU per request %.2f\n",
            rounds, ratio(m.mbps, b.mbps), ratio(m.rps, b.rps), ratio(m.gib_cpu_s, b.gib_cpu_s),
            ratio(m.req_cpu_us, b.req_cpu_us));
    }

    // A crowd: a thousand browsers at once. A short listen queue shows here
    // as stalls and resets.
    long crowd_failed = -1;
    double crowd_rps = requests_per_second(tarvo.port(), nginx.url("/1k.bin"), kCrowdRequests,
                                           kCrowdClients, &crowd_failed);
    std::printf("ab -c %d -n %d through tarvoproxy: %.0f req/s, %ld failed requests\n",
                kCrowdClients, kCrowdRequests, crowd_rps, crowd_failed);
    return 0;
}
