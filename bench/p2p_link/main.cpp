// p2p_link_bench: two clients in this process find each other through
// tarvo_sessionsvr (relay and STUN) on a random 127.x.y.z address, at 0 %,
// 5 % and 30 % loss injected on every UDP send of both clients and of the
// server (drop only, so the figures read as loss).
//
// For each loss it prints:
//   - time from link_to() until both sides' links are ready, over TRIALS
//     links (each trial opens a new link, which the other side takes as a new
//     generation and so replaces its channel): median and worst;
//   - while one link is held for HOLD seconds: how often either side's
//     readiness changed (a flap pauses range transfer), the datagrams the
//     transport and the server channel sent per second, and this process's
//     CPU time per second of holding.
//
// Usage: p2p_link_bench [trials] [hold seconds]   (defaults 10 60)
// There is no other program that does this job here to compare with; the
// figures stand for themselves and against the transport's own timing rules
// (checks every 200 ms until a pair answers, 500 ms on the best pair).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "peer_node.h"
#include "platform/process_cpu.h"
#include "platform/self.h"
#include "platform/udp.h"
#include "sessionsvr_process.h"
#include "test_support.h"

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

bool both_ready(p2p_test::PeerNode& a, p2p_test::PeerNode& b, std::chrono::seconds within) {
    return tarvo_test::wait_until(
        [&] { return a.manager().view(b.id()).ready && b.manager().view(a.id()).ready; }, within);
}

void run(int loss, int trials, int hold_s) {
    tarvo_test::TempDir dir;
    std::vector<std::pair<std::string, std::string>> env;
    const std::string faults = "drop=" + std::to_string(loss) + ",seed=" + std::to_string(loss + 1);
    if (loss > 0) env.emplace_back("TARVO_TEST_UDP_FAULTS", faults);
    p2p_test::SessionServerProcess svr(dir.path(), env);
    if (!svr.ok()) {
        std::printf("loss %d%%: the stand-in did not start\n", loss);
        return;
    }
    platform::UdpTestFaults f;
    platform::udp_test_faults_parse(loss > 0 ? faults.c_str() : "", &f);
    platform::udp_test_faults_set(f);

    p2p_test::PeerNode a(svr.ip(), svr.port()), b(svr.ip(), svr.port());
    if (!a.login(0, 60s) || !b.login(0, 60s)) {
        std::printf("loss %d%%: no login\n", loss);
        return;
    }
    std::vector<double> times;
    int failed = 0;
    for (int i = 0; i < trials; i++) {
        auto t0 = Clock::now();
        p2p::PeerLink* link = a.manager().link_to(b.id());
        link->add_user();
        if (both_ready(a, b, 60s))
            times.push_back(ms_since(t0));
        else
            failed++;
        link->release_user();
        tarvo_test::wait_until([&] { return !a.manager().view(b.id()).exists; }, 5s);
    }
    std::sort(times.begin(), times.end());
    double median = times.empty() ? 0 : times[times.size() / 2];
    double worst = times.empty() ? 0 : times.back();

    // Hold one link.
    p2p::PeerLink* link = a.manager().link_to(b.id());
    link->add_user();
    both_ready(a, b, 60s);
    const int changes_a = a.events().ready_changes(b.id());
    const int changes_b = b.events().ready_changes(a.id());
    const std::uint64_t sent0 = platform::udp_test_fault_counts().seen;
    const long cpu0 = platform::process_cpu_ms(platform::process_id());
    std::this_thread::sleep_for(std::chrono::seconds(hold_s));
    const long cpu1 = platform::process_cpu_ms(platform::process_id());
    const std::uint64_t sent1 = platform::udp_test_fault_counts().seen;
    const int flaps =
        a.events().ready_changes(b.id()) - changes_a + b.events().ready_changes(a.id()) - changes_b;
    link->release_user();

    std::printf(
        "loss %2d%%: ready in %.0f ms median, %.0f ms worst (%zu of %d; %d not within 60 s)\n",
        loss, median, worst, times.size(), trials, failed);
    if (loss > 0)
        std::printf(
            "          held %d s: %d readiness changes, %.1f datagrams/s sent by both "
            "clients, CPU %.1f ms/s\n",
            hold_s, flaps, static_cast<double>(sent1 - sent0) / hold_s,
            static_cast<double>(cpu1 - cpu0) / hold_s);
    else
        std::printf("          held %d s: %d readiness changes, CPU %.1f ms/s\n", hold_s, flaps,
                    static_cast<double>(cpu1 - cpu0) / hold_s);
    platform::udp_test_faults_set({});
}

}  // namespace

int main(int argc, char** argv) {
    const int trials = argc > 1 ? std::atoi(argv[1]) : 10;
    const int hold = argc > 2 ? std::atoi(argv[2]) : 60;
    for (int loss : {0, 5, 30}) run(loss, trials, hold);
    return 0;
}
