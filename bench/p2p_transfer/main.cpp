// p2p_transfer_bench: peer A serves a resource of N MiB (default 20) to peer
// B over loopback through the whole P2P client: two processes, each with its
// own session (Init_Session and the Session_ entry points, as tarvoproxy uses
// them), logged in at tarvo_sessionsvr on a random 127.x.y.z address; B learns
// from the server that A holds the resource, the transports find each other
// through the relay and STUN, and range transfer carries the bytes.
//
// Runs, each with a fresh server and fresh peers: 0 %, 5 % and 30 % of the UDP
// datagrams of both peers and of the server dropped (the UDP fault seam,
// TARVO_TEST_UDP_FAULTS), once with the whole resource asked for in one
// request and once in requests of 512000 bytes from the tail, as the store's
// P2P worker asks for its zones. A run that has not finished after the time
// limit reports how far it came.
//
// Printed per run: the rate of range transfer (bytes over the time from the
// first piece to the last) and the time to the first piece (server query, link
// setup); data datagrams per MB (B's requests and A's answers); requests sent
// again, and how many of them only after their resend wait ran out (the
// connection stood meanwhile); the CPU time of A and of B per MB over the
// transfer; the measured round trip of a piece, the window of the connection
// answered last and the rate the window allows over them: a connection keeps
// at most `window` requests of 1,000 bytes on the way, of which the answered
// share (requests over requests and resends) comes back, so it moves at most
// that many x 1,000 bytes per round trip.
//
// Usage: p2p_transfer_bench [MiB] [time limit per run, s] [loss % ...]
//        (defaults 20 120 0 5 30)
// The program runs itself as the two peers (--serve, --fetch). With
// P2P_BENCH_LOG=PATH each peer writes the P2P client's debug lines (74:4) to
// PATH.PID.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "acl_msg.h"
#include "fetch_record.h"
#include "p2p_session.h"
#include "peer_connection.h"
#include "platform/child_process.h"
#include "platform/process_cpu.h"
#include "platform/self.h"
#include "platform/udp.h"
#include "sessionsvr_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRid = 0x7a11be7c4000ULL;
constexpr std::uint64_t kZone = 512000;  // the store's P2P zone

std::string g_source;  // the resource, on both sides

bool logged_in(std::chrono::seconds within) {
    return tarvo_test::wait_until([] { return Session_LoggedIn(); }, within);
}

std::string fault_line() {
    const platform::UdpTestFaultCounts c = platform::udp_test_fault_counts();
    return " seen=" + std::to_string(c.seen) + " dropped=" + std::to_string(c.dropped);
}

// ------------------------------------------------------------------ peer A

int serve(const P2P_DATA_REQUEST* req, char* buf, int size) {
    if (req->rid != kRid || req->offset >= g_source.size() ||
        req->length > static_cast<std::uint64_t>(size))
        return 0;
    const std::size_t n = std::min<std::size_t>(req->length, g_source.size() - req->offset);
    std::memcpy(buf, g_source.data() + req->offset, n);
    return static_cast<int>(n);
}

int run_serve(const std::string& ip, int port, const std::string& stop_file) {
    P2P_SESSION_CALLBACKS cb{serve, nullptr, nullptr};
    if (Init_Session(ip.c_str(), port, &cb) != 0) return 1;
    Session_Login(0);
    if (!logged_in(60s)) return 1;
    Session_ModifyRc(kRid, 1);
    std::printf("ready id=%u\n", Session_ClientId());
    std::fflush(stdout);
    while (!fs::exists(stop_file)) std::this_thread::sleep_for(20ms);
    P2P_TRANSFER_STATS s;
    Session_TransferStats(&s);
    std::printf("result served=%llu served_bytes=%llu refused=%llu%s\n",
                static_cast<unsigned long long>(s.served),
                static_cast<unsigned long long>(s.served_bytes),
                static_cast<unsigned long long>(s.served_refusals), fault_line().c_str());
    std::fflush(stdout);
    Session_Close();
    return 0;
}

// ------------------------------------------------------------------ peer B

std::mutex g_mu;               // the fetched bytes and the range's state
std::condition_variable g_cv;  // a range ended or failed
std::string g_got;
std::uint64_t g_received = 0;
bool g_range_done = false;
int g_failures = 0;
std::atomic<std::uint64_t> g_first_piece_us{0};

std::uint64_t now_us() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
}

std::int64_t on_received(const char* data, const P2P_DATA_DELIVERY* d) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (data == nullptr) {
        g_failures++;
        g_cv.notify_all();
        return 0;
    }
    if (d->begin == 0 && d->length == 0) {
        g_range_done = true;
        g_cv.notify_all();
        return 0;
    }
    if (d->begin + d->length > g_got.size()) return 0;
    if (g_first_piece_us == 0) g_first_piece_us = now_us();
    std::memcpy(g_got.data() + d->begin, data, d->length);
    g_received += d->length;
    return static_cast<std::int64_t>(d->length);
}

int run_fetch(const std::string& ip, int port, std::uint64_t zone, int limit_s) {
    g_got.assign(g_source.size(), '\0');
    P2P_SESSION_CALLBACKS cb{nullptr, on_received, nullptr};
    if (Init_Session(ip.c_str(), port, &cb) != 0) return 1;
    Session_Login(0);
    if (!logged_in(60s)) return 1;
    const long cpu0 = platform::process_cpu_ms(platform::process_id());
    const std::uint64_t t0 = now_us();
    const auto deadline = Clock::now() + std::chrono::seconds(limit_s);
    const std::uint64_t size = g_source.size();
    bool finished = true;
    // Whole: one request. Zones: from the tail towards the front.
    std::uint64_t end = size;
    while (end > 0 && finished) {
        const std::uint64_t len = zone == 0 ? end : std::min(zone, end);
        const std::uint64_t begin = end - len;
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_range_done = false;
        }
        P2P_DATA_REQUEST req{kRid, begin, len};
        Session_ClearRc(kRid);
        int ret;
        // A record still busy with a range (-2) takes the next one shortly.
        while ((ret = Session_GetRcData(kRid, &req)) == -2 && Clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        if (ret != 0) {
            std::fprintf(stderr, "Session_GetRcData: %d\n", ret);
            finished = false;
            break;
        }
        std::unique_lock<std::mutex> lock(g_mu);
        g_cv.wait_until(lock, deadline, [] { return g_range_done || g_failures > 0; });
        finished = g_range_done && g_failures == 0;
        end = begin;
    }
    const std::uint64_t t1 = now_us();
    const long cpu1 = platform::process_cpu_ms(platform::process_id());
    P2P_TRANSFER_STATS s;
    Session_TransferStats(&s);
    std::lock_guard<std::mutex> lock(g_mu);
    const bool identical = finished && g_got == g_source;
    const std::uint64_t first = g_first_piece_us != 0 ? g_first_piece_us.load() : t1;
    std::printf(
        "result finished=%d identical=%d bytes=%llu total_us=%llu first_us=%llu requests=%llu "
        "resends=%llu waited_resends=%llu ignored=%llu round_trips=%llu round_trip_us=%llu "
        "window=%llu cpu_ms=%ld%s\n",
        finished ? 1 : 0, identical ? 1 : 0, static_cast<unsigned long long>(g_received),
        static_cast<unsigned long long>(t1 - t0), static_cast<unsigned long long>(first - t0),
        static_cast<unsigned long long>(s.requests), static_cast<unsigned long long>(s.resends),
        static_cast<unsigned long long>(s.waited_resends),
        static_cast<unsigned long long>(s.ignored), static_cast<unsigned long long>(s.round_trips),
        static_cast<unsigned long long>(s.round_trip_us), static_cast<unsigned long long>(s.window),
        cpu1 - cpu0, fault_line().c_str());
    std::fflush(stdout);
    Session_Close();
    return 0;
}

// ------------------------------------------------------------ the bench

// key=value fields of the "result" line in `text`.
std::map<std::string, double> result(const std::string& text) {
    std::map<std::string, double> out;
    std::size_t at = text.find("result ");
    if (at == std::string::npos) return out;
    std::istringstream in(text.substr(at + 7, text.find('\n', at) - at - 7));
    std::string field;
    while (in >> field) {
        std::size_t eq = field.find('=');
        if (eq != std::string::npos) out[field.substr(0, eq)] = std::atof(field.c_str() + eq + 1);
    }
    return out;
}

void run(const std::string& self, int loss, std::uint64_t zone, int limit_s) {
    tarvo_test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> env;
    auto faults = [&](int seed) {
        std::vector<std::pair<std::string, std::string>> e;
        if (loss > 0)
            e.emplace_back("TARVO_TEST_UDP_FAULTS",
                           "drop=" + std::to_string(loss) + ",seed=" + std::to_string(seed));
        return e;
    };
    const std::string name = std::to_string(loss) + "% " + (zone == 0 ? "whole" : "zones");
    p2p_test::SessionServerProcess svr(dir.path(), faults(1));
    if (!svr.ok()) {
        std::printf("%-10s the stand-in did not start\n", name.c_str());
        return;
    }
    const std::string mib = std::to_string(g_source.size() >> 20);
    const std::string stop = dir.file("stop");
    platform::ChildProcess a, b;
    platform::ChildOptions oa;
    oa.env = faults(2);
    oa.stdout_path = dir.file("a.out");
    oa.stderr_path = dir.file("a.err");
    a.start({self, "--serve", svr.ip(), std::to_string(svr.port()), mib, stop}, oa);
    if (!tarvo_test::wait_until(
            [&] {
                return tarvo_test::read_file(dir.file("a.out")).find("ready") != std::string::npos;
            },
            60s) ||
        !svr.wait_for("add", "", 1, 30s)) {
        std::printf("%-10s A did not log in and share\n", name.c_str());
        return;
    }
    platform::ChildOptions ob;
    ob.env = faults(3);
    ob.stdout_path = dir.file("b.out");
    ob.stderr_path = dir.file("b.err");
    const long cpu_a0 = platform::process_cpu_ms(a.pid());
    b.start({self, "--fetch", svr.ip(), std::to_string(svr.port()), mib, std::to_string(zone),
             std::to_string(limit_s)},
            ob);
    b.wait((limit_s + 120) * 1000);
    const long cpu_a1 = platform::process_cpu_ms(a.pid());
    tarvo_test::write_file(stop, "");
    a.wait(20000);
    std::map<std::string, double> rb = result(tarvo_test::read_file(dir.file("b.out")));
    std::map<std::string, double> ra = result(tarvo_test::read_file(dir.file("a.out")));
    if (rb.empty() || ra.empty()) {
        std::printf("%-10s no result: %s %s\n", name.c_str(),
                    tarvo_test::read_file(dir.file("b.err")).c_str(),
                    tarvo_test::read_file(dir.file("a.err")).c_str());
        return;
    }
    const double mb = rb["bytes"] / 1e6;
    const double moving_s = (rb["total_us"] - rb["first_us"]) / 1e6;
    const double rate = moving_s > 0 ? mb / moving_s : 0;
    const double rtt_us = rb["round_trips"] > 0 ? rb["round_trip_us"] / rb["round_trips"] : 0;
    // On a lossy path only requests/(requests + resends) of the requests on
    // the way are answered.
    const int window = static_cast<int>(rb["window"]);
    const double sends = rb["requests"] + rb["resends"];
    const double answered = sends > 0 ? rb["requests"] / sends : 0;
    const double bound =
        rtt_us > 0 ? window * answered * static_cast<double>(p2p::P2P_PIECE_MAX) / rtt_us : 0;
    const double datagrams = sends + ra["served"] + ra["refused"];
    std::printf(
        "%-10s %s %6.1f MB in %6.1f s: %7.2f MB/s after %5.0f ms to the first piece | "
        "%5.0f data datagrams/MB, %6.0f resends (%4.0f after a wait) | CPU/MB A %4.0f ms, B %4.0f "
        "ms | round trip %6.0f us, window %2d: bound %7.2f MB/s\n",
        name.c_str(),
        rb["identical"] > 0 ? "identical" : (rb["finished"] > 0 ? "DIFFERENT" : "UNFINISHED"), mb,
        rb["total_us"] / 1e6, rate, rb["first_us"] / 1000, mb > 0 ? datagrams / mb : 0,
        rb["resends"], rb["waited_resends"], mb > 0 ? (cpu_a1 - cpu_a0) / mb : 0,
        mb > 0 ? rb["cpu_ms"] / mb : 0, rtt_us, window, bound);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* log = std::getenv("P2P_BENCH_LOG")) {
        acl_msg_open((std::string(log) + "." + std::to_string(platform::process_id())).c_str(),
                     "log");
        acl_debug_init("74:4");
    }
    if (argc >= 6 && std::strcmp(argv[1], "--serve") == 0) {
        g_source = tarvo_test::pattern_bytes(std::strtoull(argv[4], nullptr, 10) << 20, 1);
        return run_serve(argv[2], std::atoi(argv[3]), argv[5]);
    }
    if (argc >= 7 && std::strcmp(argv[1], "--fetch") == 0) {
        g_source = tarvo_test::pattern_bytes(std::strtoull(argv[4], nullptr, 10) << 20, 1);
        return run_fetch(argv[2], std::atoi(argv[3]), std::strtoull(argv[5], nullptr, 10),
                         std::atoi(argv[6]));
    }
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20;
    const int limit = argc > 2 ? std::atoi(argv[2]) : 120;
    g_source = tarvo_test::pattern_bytes(mib << 20, 1);
    const std::string self = platform::program_path();
    std::printf(
        "P2P range transfer of %llu MiB between two processes over loopback, "
        "pieces of %llu bytes\n",
        static_cast<unsigned long long>(mib), static_cast<unsigned long long>(p2p::P2P_PIECE_MAX));
    std::vector<int> losses;
    for (int i = 3; i < argc; i++) losses.push_back(std::atoi(argv[i]));
    if (losses.empty()) losses = {0, 5, 30};
    for (int loss : losses)
        for (std::uint64_t zone : {std::uint64_t{0}, kZone}) run(self, loss, zone, limit);
    return 0;
}
