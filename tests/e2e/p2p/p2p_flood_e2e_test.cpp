// A session server that relays candidates from a thousand invented peers to
// one tarvoproxy. Each names the same address: a UDP socket of the test (the
// "target"), which counts what the proxy sends it. The proxy runs with 1,024
// open files at most, as a desktop session may give it; its descriptors are
// counted from /proc while the candidates keep coming, and a browser request
// through it must still be answered within a second.
//
// The server is played by the test: it logs the proxy in, acknowledges what
// the proxy sends, answers its keep-alives and sends the candidates of every
// invented peer again every 5 s, as real peers repeat theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acl_debug_sections.h"
#include "harness.h"
#include "p2p_wire.h"
#include "platform/net_adapters.h"
#include "platform/socket.h"
#include "platform/udp.h"
#include "sessionsvr_process.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::uint32_t kPeers = 1000;
constexpr std::uint32_t kFirstPeer = 70001;
constexpr std::uint32_t kClientId = 5000;
constexpr int kOpenFiles = 1024;
constexpr auto kFlood = 20s;
constexpr auto kRepeat = 5s;  // real peers send their candidates again this often
// What the proxy's peer transport may hold: 32 channels it did not ask for,
// each with a port per local network and a STUN port.
constexpr std::size_t kUnaskedChannels = 32;

std::string candidate_blob(const platform::UdpAddr& at, std::uint32_t generation) {
    P2pWriter w;
    w.u16(0);
    w.blob("udp");
    w.blob("rtp");
    w.blob("floodusername000");
    w.blob("floodpassword000");
    w.u32(at.ip);
    w.u16(at.port);
    w.u32(100);
    w.u32(generation);
    return w.bytes();
}

platform::UdpSocket bind_random_loopback(platform::UdpAddr* addr) {
    for (int i = 0; i < 20; i++) {
        p2p_test::LoopbackEndpoint ep = p2p_test::random_loopback_endpoint();
        platform::UdpSocket s;
        platform::UdpAddr a;
        platform::ipv4_parse(ep.ip.c_str(), &a.ip);
        a.port = static_cast<std::uint16_t>(ep.port);
        if (s.open() == 0 && s.bind(a) == 0) {
            *addr = a;
            return s;
        }
    }
    return {};
}

// The session server's side, on its own thread.
class FloodingServer {
  public:
    FloodingServer() {
        sock_ = bind_random_loopback(&addr_);
        target_ = bind_random_loopback(&target_addr_);
        if (!sock_.valid() || !target_.valid()) return;
        platform::sock_set_nonblocking(target_.fd(), true);
        thread_ = std::thread([this] { run(); });
    }
    ~FloodingServer() {
        quit_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return thread_.joinable(); }
    std::string ip() const { return platform::ipv4_text(addr_.ip); }
    int port() const { return addr_.port; }
    bool logged_in() const { return logged_in_; }
    // Starts relaying the invented peers' candidates.
    void flood() { flooding_ = true; }
    long relayed() const { return relayed_; }
    long target_datagrams() const { return target_datagrams_; }

  private:
    std::string dgram(std::uint16_t type, std::uint16_t ack, const std::string& payload) {
        P2pWriter w;
        P2P_HEADER h;
        h.client_id = kClientId;
        h.type = type;
        h.seq = ack == 0 ? next_seq() : 0;
        h.ack = ack;
        w.header(h);
        return w.bytes() + payload;
    }
    std::uint16_t next_seq() {
        if (++seq_ == 0) ++seq_;
        return seq_;
    }
    void send(const std::string& bytes) { sock_.send_to(bytes.data(), bytes.size(), client_); }

    void handle(const std::string& d) {
        P2pReader r(d.data(), d.size());
        P2P_HEADER h;
        if (p2p_header_read(r, &h) != 0 || h.cmd() == P2P_CMD_ACK) return;
        if (h.type != P2P_CMD_KEEPALIVE) send(dgram(P2P_CMD_ACK, h.seq, ""));
        if (h.cmd() == P2P_CMD_LOGIN) {
            P2pWriter reply;
            reply.u32(client_.ip);
            reply.u16(client_.port);
            reply.u16(0);
            send(dgram(p2p_type(P2P_CMD_LOGIN, 0), 0, reply.bytes()));
            logged_in_ = true;
        } else if (h.type == P2P_CMD_KEEPALIVE) {
            send(dgram(P2P_CMD_KEEPALIVE, 0, ""));
        }
    }

    // One round: every invented peer's candidate, a few per turn.
    void relay_some() {
        for (int n = 0; n < 50 && next_peer_ < kFirstPeer + kPeers; n++, next_peer_++) {
            P2pWriter w;
            w.u32(next_peer_);
            w.blob(candidate_blob(target_addr_, 1));
            send(dgram(p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RELAY), 0, w.bytes()));
            relayed_++;
        }
    }

    void run() {
        std::string buf(2048, '\0');
        Clock::time_point round = Clock::now();
        while (!quit_) {
            if (sock_.wait_readable(5) > 0) {
                platform::UdpAddr from;
                long n = sock_.recv(buf.data(), buf.size(), &from);
                if (n > 0) {
                    client_ = from;
                    handle(buf.substr(0, static_cast<std::size_t>(n)));
                }
            }
            while (target_.recv(buf.data(), buf.size()) >= 0) target_datagrams_++;
            if (!flooding_ || !logged_in_) continue;
            if (next_peer_ == kFirstPeer + kPeers && Clock::now() - round >= kRepeat) {
                next_peer_ = kFirstPeer;
                round = Clock::now();
            }
            relay_some();
        }
    }

    platform::UdpSocket sock_;
    platform::UdpAddr addr_;
    platform::UdpSocket target_;
    platform::UdpAddr target_addr_;
    platform::UdpAddr client_;
    std::uint16_t seq_ = 100;
    std::uint32_t next_peer_ = kFirstPeer;
    std::atomic<bool> logged_in_{false};
    std::atomic<bool> flooding_{false};
    std::atomic<bool> quit_{false};
    std::atomic<long> relayed_{0};
    std::atomic<long> target_datagrams_{0};
    std::thread thread_;
};

long descriptors_of(int pid) {
    std::error_code ec;
    long n = 0;
    for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec))
        n++;
    return ec ? -1 : n;
}

// The local networks the proxy makes a plain port on.
std::size_t local_networks() {
    std::vector<platform::NetAdapter> adapters;
    platform::net_adapters_list(&adapters);
    std::vector<std::uint32_t> ips;
    for (const platform::NetAdapter& a : adapters)
        if (!a.loopback && a.ip != 0 && std::find(ips.begin(), ips.end(), a.ip) == ips.end())
            ips.push_back(a.ip);
    return ips.size();
}

TEST(P2PFlood, AThousandRelayedPeersLeaveTheProxyItsDescriptorsAndItsBrowser) {
    tarvo_test::TempDir tmp;
    proxy_test::Nginx nginx(tmp.path() / "nginx");
    ASSERT_TRUE(nginx.ok());
    tarvo_test::write_file(nginx.root() / "page.html", "<html>answered</html>");
    FloodingServer server;
    ASSERT_TRUE(server.ok());

    proxy_test::TarvoProxyOptions o;
    o.debug_level = std::to_string(ACL_DEBUG_P2P_SESSION) + ":4";
    o.session_ip = server.ip();
    o.session_port = server.port();
    o.open_files = kOpenFiles;
    proxy_test::TarvoProxy proxy(tmp.path() / "proxy", o);
    ASSERT_TRUE(proxy.ok()) << proxy.log();
    ASSERT_TRUE(tarvo_test::wait_until([&] { return server.logged_in(); }, 30s)) << proxy.log();
    std::this_thread::sleep_for(1s);  // the login's own work done
    const long before = descriptors_of(proxy.pid());
    ASSERT_GT(before, 0);

    const std::string request = "GET " + nginx.url("/page.html") +
                                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(nginx.port()) +
                                "\r\nConnection: close\r\n\r\n";
    server.flood();
    long most = before;
    double slowest = 0;
    int requests = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point next_request = start + 1s;
    while (Clock::now() - start < kFlood) {
        most = std::max(most, descriptors_of(proxy.pid()));
        if (Clock::now() >= next_request) {
            const Clock::time_point t0 = Clock::now();
            const std::string answer = proxy_test::raw_exchange(proxy.port(), request);
            const double took = std::chrono::duration<double>(Clock::now() - t0).count();
            slowest = std::max(slowest, took);
            requests++;
            EXPECT_NE(answer.find("200 OK"), std::string::npos) << answer;
            EXPECT_NE(answer.find("answered"), std::string::npos);
            EXPECT_LT(took, 1.0) << "request " << requests;
            next_request = Clock::now() + 2s;
        }
        std::this_thread::sleep_for(50ms);
    }
    const std::size_t ports_per_channel = local_networks() + 1;
    std::printf(
        "%ld candidates relayed; descriptors %ld before, %ld at most; %ld datagrams to the "
        "address they named; %d browser requests, the slowest %.3f s\n",
        server.relayed(), before, most, server.target_datagrams(), requests, slowest);
    EXPECT_GE(server.relayed(), static_cast<long>(3 * kPeers)) << "the flood went on";
    // A few more for the browser's connection and its upstream.
    EXPECT_LE(most, before + static_cast<long>(kUnaskedChannels * ports_per_channel) + 8);
    EXPECT_LT(most, kOpenFiles - 256);
    // Each of those channels' pairs checks the named address at most 5 times
    // a second (without the bounds: over 60,000 datagrams in these 20 s).
    EXPECT_LE(server.target_datagrams(), static_cast<long>(kUnaskedChannels * ports_per_channel) *
                                             5 * std::chrono::seconds(kFlood).count());
    EXPECT_GT(requests, 5);
    EXPECT_TRUE(proxy.running());
    const std::string log = proxy.log();
    EXPECT_NE(log.find("channels this side did not ask for made in the last minute"),
              std::string::npos);
}

}  // namespace
