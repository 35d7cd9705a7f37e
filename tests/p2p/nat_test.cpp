// Two clients, each behind a router of its own that translates addresses,
// find each other through the stand-in session server and its STUN service
// on the "internet", and exchange peer data messages both ways.
//
// The network is made of network namespaces (so the test needs root and
// `ip netns`; without them it skips and says why), all named after this run
// and removed at the end, also when the test fails:
//
//     home A  192.168.1.2 --lan-- 192.168.1.1 router A 198.18.1.2 --+
//                                                                   inet 198.18.1.1 (session
//                                                                   server,
//     home B  192.168.1.2 --lan-- 192.168.1.1 router B 198.18.2.2 --+      STUN), 198.18.2.1
//
// Both homes use the same private network, as home routers do, so each
// side's plain candidate is an address the other side has too. The routers
// behave like typical home routers (nftables): they masquerade what leaves
// on their WAN side without "random"/"fully-random", so a socket keeps its
// source port and one mapping serves every destination (endpoint-independent
// mapping); they forward from the WAN side only what answers traffic that
// went out (established/related), and drop every other datagram that comes
// in on the WAN side before it can leave a connection-tracking entry behind
// (an entry for a check that came before the home punched its hole would make
// the router map the home's own check to another port). Hole punching thus
// works only because both sides check each other.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>

#include "peer_node.h"
#include "platform/child_process.h"
#include "test_support.h"

using namespace std::chrono_literals;

namespace {

constexpr const char* kPrefix = "tvnat";

std::string find_tool(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// The namespaces of one run, removed when the object goes.
class NatLab {
  public:
    explicit NatLab(const std::filesystem::path& dir) : dir_(dir), ip_(find_tool("ip")) {
        std::mt19937 rng(std::random_device{}());
        tag_ = kPrefix + std::to_string(::getpid()) + "x" + std::to_string(rng() % 100000);
    }
    ~NatLab() {
        for (auto it = made_.rbegin(); it != made_.rend(); ++it) ip({"netns", "del", *it});
    }

    const std::string& ip_tool() const { return ip_; }
    std::string ns(const std::string& role) const { return tag_ + "-" + role; }
    const std::string& errors() const { return errors_; }

    // Runs `ip` with `args`; false (the output kept in errors()) on failure.
    bool ip(const std::vector<std::string>& args) {
        std::vector<std::string> argv{ip_};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv);
    }
    bool run(const std::vector<std::string>& argv) {
        std::string out;
        platform::ChildOptions o;
        o.stderr_path = (dir_ / "cmd.err").string();
        int rc = platform::run_program(argv, out, 20000, o);
        if (rc == 0) return true;
        std::ostringstream line;
        for (const std::string& a : argv) line << a << ' ';
        errors_ += line.str() + "-> " + std::to_string(rc) + ": " + out +
                   tarvo_test::read_file(dir_ / "cmd.err") + "\n";
        return false;
    }

    // Removes namespaces that an earlier run of this test left behind when
    // its process died before it could clean up.
    void remove_orphans() {
        std::string out;
        if (platform::run_program({ip_, "netns", "list"}, out, 20000) != 0) return;
        std::istringstream in(out);
        std::string name;
        while (in >> name) {
            if (name.rfind(kPrefix, 0) != 0) continue;
            int pid = std::atoi(name.c_str() + std::char_traits<char>::length(kPrefix));
            if (pid > 0 && !tarvo_test::process_alive(pid)) ip({"netns", "del", name});
        }
    }

    bool add(const std::string& role) {
        if (!ip({"netns", "add", ns(role)})) return false;
        made_.push_back(ns(role));
        return ip({"-n", ns(role), "link", "set", "lo", "up"});
    }

    bool build() {
        for (const char* role : {"inet", "ra", "rb", "ha", "hb"})
            if (!add(role)) return false;
        // Cables: router WAN to the internet, router LAN to its home.
        bool ok = ip({"-n", ns("ra"), "link", "add", "wan", "type", "veth", "peer", "name", "ra",
                      "netns", ns("inet")}) &&
                  ip({"-n", ns("rb"), "link", "add", "wan", "type", "veth", "peer", "name", "rb",
                      "netns", ns("inet")}) &&
                  ip({"-n", ns("ra"), "link", "add", "lan", "type", "veth", "peer", "name", "eth0",
                      "netns", ns("ha")}) &&
                  ip({"-n", ns("rb"), "link", "add", "lan", "type", "veth", "peer", "name", "eth0",
                      "netns", ns("hb")});
        ok = ok && address("inet", "ra", "198.18.1.1/24") && address("inet", "rb", "198.18.2.1/24");
        for (const char* side : {"a", "b"}) {
            const std::string r = std::string("r") + side, h = std::string("h") + side;
            const std::string wan = side[0] == 'a' ? "198.18.1.2/24" : "198.18.2.2/24";
            const std::string gw = side[0] == 'a' ? "198.18.1.1" : "198.18.2.1";
            ok = ok && address(r, "wan", wan) && address(r, "lan", "192.168.1.1/24") &&
                 ip({"-n", ns(r), "route", "add", "default", "via", gw}) &&
                 address(h, "eth0", "192.168.1.2/24") &&
                 ip({"-n", ns(h), "route", "add", "default", "via", "192.168.1.1"}) &&
                 forwarding(r) && router_rules(r);
        }
        return ok && forwarding("inet");
    }

    // Runs `argv` inside namespace `role`.
    std::vector<std::string> inside(const std::string& role, std::vector<std::string> argv) const {
        std::vector<std::string> all{ip_, "netns", "exec", ns(role)};
        all.insert(all.end(), argv.begin(), argv.end());
        return all;
    }

  private:
    bool address(const std::string& role, const std::string& dev, const std::string& cidr) {
        return ip({"-n", ns(role), "addr", "add", cidr, "dev", dev}) &&
               ip({"-n", ns(role), "link", "set", dev, "up"});
    }
    bool forwarding(const std::string& role) {
        return run(inside(role, {"/bin/sh", "-c", "echo 1 > /proc/sys/net/ipv4/ip_forward"}));
    }
    bool router_rules(const std::string& role) {
        const std::string file = (dir_ / (role + ".nft")).string();
        std::ofstream(file) << R"(table ip home {
  chain postrouting {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "wan" masquerade
  }
  chain input {
    type filter hook input priority filter; policy accept;
    iifname "wan" ct state established,related accept
    iifname "wan" drop
  }
  chain forward {
    type filter hook forward priority filter; policy drop;
    iifname "lan" oifname "wan" accept
    iifname "wan" ct state established,related accept
  }
}
)";
        return run(inside(role, {find_tool("nft"), "-f", file}));
    }

    std::filesystem::path dir_;
    std::string ip_;
    std::string tag_;
    std::vector<std::string> made_;
    std::string errors_;
};

// The lab built, the server started in it; each case starts its peers.
class BehindNat : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
        lab_ = std::make_unique<NatLab>(dir_.path());
        if (lab_->ip_tool().empty()) GTEST_SKIP() << "no ip tool (iproute2)";
        lab_->remove_orphans();
        const std::string probe = lab_->ns("probe");
        if (!lab_->ip({"netns", "add", probe}))
            GTEST_SKIP() << "ip netns is unavailable here: " << lab_->errors();
        lab_->ip({"netns", "del", probe});
        ASSERT_FALSE(find_tool("nft").empty()) << "nftables is missing: run scripts/setup.sh";
        ASSERT_TRUE(lab_->build()) << lab_->errors();
        ASSERT_TRUE(
            start(server_, "inet",
                  {tarvo_test::program_file("tarvo_sessionsvr"), "-a", "198.18.1.1", "-p", "5000"},
                  "server.out"));
        ASSERT_TRUE(tarvo_test::wait_until(
            [&] { return output("server.out").find("listening") != std::string::npos; }, 20s))
            << output("server.out.err");
    }
    void TearDown() override {
        peer_a_.stop();
        peer_b_.stop();
        server_.stop();
        lab_.reset();  // the namespaces go once nothing runs in them
    }

    bool start(platform::ChildProcess& child, const std::string& role,
               std::vector<std::string> argv, const std::string& out) {
        platform::ChildOptions o;
        o.stdout_path = dir_.file(out);
        o.stderr_path = dir_.file(out + ".err");
        return child.start(lab_->inside(role, std::move(argv)), o) == 0;
    }
    std::string output(const std::string& out) const {
        return tarvo_test::read_file(dir_.file(out));
    }
    std::string report() const {
        return "\n--- server\n" + output("server.out") + "\n--- A\n" + output("a.out") +
               output("a.out.err") + tarvo_test::read_file(dir_.file("a.log")) + "\n--- B\n" +
               output("b.out") + output("b.out.err") + tarvo_test::read_file(dir_.file("b.log"));
    }

    tarvo_test::TempDir dir_;
    std::unique_ptr<NatLab> lab_;
    platform::ChildProcess server_, peer_a_, peer_b_;
};

TEST_F(BehindNat, TwoPeersBehindTheirOwnRoutersGetAReadyLinkAndExchangeDataBothWays) {
    ASSERT_TRUE(start(peer_b_, "hb",
                      {P2P_NAT_PEER, "198.18.1.1", "5000", "7002", "7001", dir_.file("b.log")},
                      "b.out"));
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] { return output("b.out").find("logged in") != std::string::npos; }, 30s))
        << report();
    ASSERT_TRUE(start(peer_a_, "ha",
                      {P2P_NAT_PEER, "198.18.1.1", "5000", "7001", "7002", dir_.file("a.log")},
                      "a.out"));

    EXPECT_EQ(peer_a_.wait(90000), 0) << report();
    EXPECT_EQ(peer_b_.wait(30000), 0) << report();
    const std::string a = output("a.out"), b = output("b.out");
    for (const std::string* side : {&a, &b}) {
        EXPECT_NE(side->find("ready "), std::string::npos) << report();
        EXPECT_NE(side->find("done"), std::string::npos) << report();
    }
    EXPECT_NE(a.find("request from 7002"), std::string::npos);
    EXPECT_NE(a.find("response from 7002"), std::string::npos);
    EXPECT_NE(b.find("request from 7001"), std::string::npos);
    EXPECT_NE(b.find("response from 7001"), std::string::npos);
    // The server saw both clients at their routers' public addresses, and the
    // working pair runs between those.
    const std::string svr = output("server.out");
    EXPECT_NE(svr.find("from=198.18.1.2:"), std::string::npos) << svr;
    EXPECT_NE(svr.find("from=198.18.2.2:"), std::string::npos) << svr;
    EXPECT_NE(a.find("->198.18.2.2:"), std::string::npos) << a;
    EXPECT_NE(b.find("->198.18.1.2:"), std::string::npos) << b;
    // The pair each side settled on, for the run's output.
    std::cout << "A: " << a.substr(a.find("ready ")) << "B: " << b.substr(b.find("ready "));
}

// The whole client on both sides: A shares a resource and serves it through
// its data-request handler; B asks its session for it, learns from the
// server that A holds it, and range transfer fetches it across both routers
// in pieces of 1,000 bytes.
TEST_F(BehindNat, PeerBehindOneRouterFetchesARangeFromAPeerBehindTheOther) {
    const std::string size = "300000", seed = "77";
    ASSERT_TRUE(
        start(peer_a_, "ha",
              {P2P_NAT_RANGE_PEER, "serve", "198.18.1.1", "5000", size, seed, dir_.file("a.log")},
              "a.out"));
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] { return output("a.out").find("shared") != std::string::npos; }, 30s))
        << report();
    ASSERT_TRUE(tarvo_test::wait_until(
        [&] { return output("server.out").find("add from=198.18.1.2:") != std::string::npos; },
        20s))
        << report();
    const std::string out = dir_.file("fetched.bin");
    ASSERT_TRUE(start(
        peer_b_, "hb",
        {P2P_NAT_RANGE_PEER, "fetch", "198.18.1.1", "5000", size, seed, dir_.file("b.log"), out},
        "b.out"));
    EXPECT_EQ(peer_b_.wait(90000), 0) << report();
    EXPECT_NE(output("b.out").find("fetched 300000 bytes, complete"), std::string::npos)
        << report();
    EXPECT_TRUE(tarvo_test::read_file(out) == tarvo_test::pattern_bytes(300000, 77))
        << "the fetched bytes differ";
    // B asked the server who holds it, and the pieces came over a pair
    // between the two routers' public addresses.
    const std::string blog = tarvo_test::read_file(dir_.file("b.log"));
    EXPECT_NE(output("server.out").find("query from=198.18.2.2:"), std::string::npos);
    EXPECT_NE(blog.find("->198.18.1.2:"), std::string::npos) << blog;
    // A served each piece through its handler: 300 ranges of 1,000 bytes.
    EXPECT_GE(p2p_test::occurrences(dir_.file("a.log"), "serve rc "), 300) << report();
}

}  // namespace
