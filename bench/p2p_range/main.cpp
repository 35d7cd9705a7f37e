// p2p_range_bench: client B fetches a resource of N MiB (default 20) from
// client A, both range transfers in this process, joined by the in-memory
// transport of the tests (tests/p2p/mem_links.h), once on a clean network and
// once each with 5 % and 30 % loss (plus 5 % duplication and 5 % reordering).
// A serves from memory, so the figures are those of range transfer alone.
//
// The P2P clock runs with the wall clock, and jumps ahead whenever nothing is
// in flight, to the moment a real client would be woken by its check timer:
// the "P2P time" of a run is then what it would take on a network whose round
// trip is as short as this process's thread hand-offs, and the rate over it
// shows how loss and the 5-second resends bound a transfer. Printed per run:
// MB/s over the P2P time, MB/s over the wall time, messages per MB, requests
// sent again, and the process's CPU time per MB (both clients).
//
// Usage: p2p_range_bench [MiB]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "mem_links.h"
#include "p2p_clock.h"
#include "platform/clock.h"
#include "platform/process_cpu.h"
#include "platform/self.h"
#include "range_transfer.h"
#include "test_support.h"
#include "transfer_side.h"

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kRid = 77;

std::atomic<std::uint64_t> g_jumped{0};  // ms the P2P clock has jumped ahead
std::uint64_t bench_clock() { return platform::monotonic_ms() + g_jumped.load(); }

std::string g_source;  // A's copy of the resource

int serve(const P2P_DATA_REQUEST* req, char* buf, int size) {
    if (req->offset >= g_source.size() || req->length > static_cast<std::uint64_t>(size)) return 0;
    std::size_t n = std::min<std::size_t>(req->length, g_source.size() - req->offset);
    std::memcpy(buf, g_source.data() + req->offset, n);
    return static_cast<int>(n);
}

void run(const char* name, p2p_test::MemFaults faults, std::size_t size) {
    using p2p_test::FetchedBytes;
    FetchedBytes::reset(size);
    p2p_test::TransferSide a(P2P_SESSION_CALLBACKS{serve, nullptr, nullptr});
    p2p_test::TransferSide b(P2P_SESSION_CALLBACKS{nullptr, FetchedBytes::on_received, nullptr});
    // The network goes first: its thread calls into both sides.
    p2p_test::MemNet net(faults);
    a.set_links(net.endpoint(1, &a));
    b.set_links(net.endpoint(2, &b));
    const long cpu0 = platform::process_cpu_ms(platform::process_id());
    const std::uint64_t p2p0 = p2p_now_ms();
    const auto wall0 = std::chrono::steady_clock::now();
    b.fetch_from(1, kRid, size);
    while (!FetchedBytes::done && FetchedBytes::failures == 0) {
        std::this_thread::sleep_for(200us);
        if (net.idle() && !FetchedBytes::done) {
            g_jumped += 250;
            b.timers.poke();
        }
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    const double p2p_time = static_cast<double>(p2p_now_ms() - p2p0) / 1000.0;
    const long cpu = platform::process_cpu_ms(platform::process_id()) - cpu0;
    const P2P_TRANSFER_STATS sb = b.stats();
    const double mb = static_cast<double>(size) / 1e6;
    std::printf(
        "%-6s %10.1f kB/s over P2P time (%7.1f s) %8.2f MB/s wall (%5.1f s)  %6.0f msgs/MB"
        "  %6llu resends  %5.0f ms CPU/MB  %s\n",
        name, mb * 1000 / p2p_time, p2p_time, mb / wall, wall, static_cast<double>(net.sent()) / mb,
        static_cast<unsigned long long>(sb.resends), static_cast<double>(cpu) / mb,
        FetchedBytes::got == g_source && FetchedBytes::done ? "identical" : "DIFFERENT");
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 20;
    g_source = tarvo_test::pattern_bytes(mib * 1048576, 1);
    p2p_set_clock(bench_clock);
    std::printf("range transfer of %zu MiB, pieces of %llu bytes\n", mib,
                static_cast<unsigned long long>(p2p::P2P_PIECE_MAX));
    // The window bounds a connection to window x 1,000 bytes per round trip;
    // the window follows the average wait (6 below 20 ms, then wait/10 + 1, at
    // most 32).
    std::printf("bound of one connection by round trip:");
    for (int rtt : {1, 10, 50, 100, 200, 500}) {
        int w = p2p::p2p_window_for(static_cast<std::uint64_t>(rtt));
        std::printf("\n  %3d ms: window %2d, %7.1f kB/s", rtt, w, w * 1000.0 / rtt);
    }
    std::printf("\n");
    run("clean", {}, g_source.size());
    run("5%", {0.05, 0.05, 0.05, 5}, g_source.size());
    run("30%", {0.30, 0.05, 0.05, 30}, g_source.size());
    return 0;
}
