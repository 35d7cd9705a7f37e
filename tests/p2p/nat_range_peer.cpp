// p2p_nat_range_peer: one P2P client with the whole session (the Session_
// entry points as the proxy uses them), for the range transfer test behind
// address-translating routers, run inside a network namespace.
//
//     p2p_nat_range_peer serve SERVER_IP SERVER_PORT SIZE SEED LOG
//     p2p_nat_range_peer fetch SERVER_IP SERVER_PORT SIZE SEED LOG OUT
//
// The resource is SIZE pattern bytes of SEED (tarvo_test::pattern_bytes)
// under the id P2P_NAT_RANGE_RID. "serve" logs in, shares the resource
// (Session_ModifyRc) and answers peers' requests through the data-request
// handler until it is stopped. "fetch" logs in and asks its session for the
// whole resource (Session_GetRcData): the session asks the server who holds
// it and fetches it from that peer. It writes what it received to OUT and
// ends with status 0 after the completion call, 1 after a failure call or
// when 60 s passed. Both print one line per step ("logged in id=N",
// "shared", "fetched N bytes"); the client's debug lines (74:4) go to LOG.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "acl_msg.h"
#include "p2p_session.h"
#include "test_support.h"

namespace {

constexpr std::uint64_t P2P_NAT_RANGE_RID = 0x6e61747261ULL;

std::string g_source;
std::mutex g_mu;
std::condition_variable g_cv;
std::string g_got;
std::uint64_t g_received = 0;
bool g_complete = false;
bool g_failed = false;

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int serve(const P2P_DATA_REQUEST* req, char* buf, int size) {
    if (req->rid != P2P_NAT_RANGE_RID || req->offset >= g_source.size() ||
        req->length > static_cast<std::uint64_t>(size))
        return 0;
    const std::size_t n = std::min<std::size_t>(req->length, g_source.size() - req->offset);
    std::memcpy(buf, g_source.data() + req->offset, n);
    return static_cast<int>(n);
}

std::int64_t received(const char* data, const P2P_DATA_DELIVERY* d) {
    std::lock_guard<std::mutex> lock(g_mu);
    if (data == nullptr) {
        g_failed = true;
    } else if (d->begin == 0 && d->length == 0) {
        g_complete = true;
    } else if (d->begin + d->length <= g_got.size()) {
        std::memcpy(g_got.data() + d->begin, data, d->length);
        g_received += d->length;
        return static_cast<std::int64_t>(d->length);
    }
    g_cv.notify_all();
    return 0;
}

bool log_in(const char* ip, int port, const P2P_SESSION_CALLBACKS& cb) {
    if (Init_Session(ip, port, &cb) != 0) return false;
    Session_Login(0);
    if (!tarvo_test::wait_until([] { return Session_LoggedIn(); }, std::chrono::seconds(30))) {
        say("no login");
        return false;
    }
    say("logged in id=" + std::to_string(Session_ClientId()));
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const bool fetching = argc == 8 && std::strcmp(argv[1], "fetch") == 0;
    if (!fetching && !(argc == 7 && std::strcmp(argv[1], "serve") == 0)) {
        std::fprintf(stderr, "usage: %s serve|fetch SERVER_IP SERVER_PORT SIZE SEED LOG [OUT]\n",
                     argv[0]);
        return 2;
    }
    const int port = std::atoi(argv[3]);
    const std::size_t size = std::strtoul(argv[4], nullptr, 10);
    g_source = tarvo_test::pattern_bytes(size, static_cast<std::uint32_t>(std::atoi(argv[5])));
    acl_msg_open(argv[6], "log");
    acl_debug_init("74:4");

    if (!fetching) {
        if (!log_in(argv[2], port, P2P_SESSION_CALLBACKS{serve, nullptr, nullptr})) return 1;
        if (Session_ModifyRc(P2P_NAT_RANGE_RID, 1) != 0) return 1;
        say("shared");
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));  // until stopped
    }

    g_got.assign(size, '\0');
    if (!log_in(argv[2], port, P2P_SESSION_CALLBACKS{nullptr, received, nullptr})) return 1;
    P2P_DATA_REQUEST req{P2P_NAT_RANGE_RID, 0, size};
    if (Session_GetRcData(P2P_NAT_RANGE_RID, &req) != 0) {
        say("request refused");
        return 1;
    }
    {
        std::unique_lock<std::mutex> lock(g_mu);
        g_cv.wait_for(lock, std::chrono::seconds(60), [] { return g_complete || g_failed; });
    }
    Session_Close();  // no callback after it
    tarvo_test::write_file(argv[7], g_got);
    say("fetched " + std::to_string(g_received) + " bytes" + (g_complete ? ", complete" : "") +
        (g_failed ? ", failed" : ""));
    return g_complete && !g_failed ? 0 : 1;
}
