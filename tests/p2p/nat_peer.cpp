// p2p_nat_peer: one P2P client for the test behind address-translating
// routers, run inside a network namespace.
//
//     p2p_nat_peer SERVER_IP SERVER_PORT MY_ID PEER_ID LOG
//
// Logs in with MY_ID, opens a link to PEER_ID, and once it is ready sends a
// range request every 300 ms until the peer's response comes back; it answers
// every request the peer sends. It prints one line per step ("logged in",
// "ready <best connection>", "request from <id>", "response from <id>") and
// "done" when it has both had its answer and answered, then keeps answering
// for a few seconds so the peer can finish too. Exit status 0 after "done",
// 1 when that did not happen within 60 s. The transport's debug lines go to
// LOG.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "acl_msg.h"
#include "p2p_wire.h"
#include "peer_node.h"

namespace {

void say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fprintf(stderr, "usage: %s SERVER_IP SERVER_PORT MY_ID PEER_ID LOG\n", argv[0]);
        return 2;
    }
    const std::string server = argv[1];
    const int port = std::atoi(argv[2]);
    const auto me = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
    const auto peer = static_cast<std::uint32_t>(std::strtoul(argv[4], nullptr, 10));
    acl_msg_open(argv[5], "log");
    acl_debug_init("74:4");

    std::atomic<int> answered{0}, responses{0};
    p2p_test::PeerNode node(server, port);
    node.events().on_data = [&](p2p::PeerLink* link, const std::string& bytes) {
        P2P_PEER_MESSAGE m;
        if (p2p_peer_message_decode(bytes.data(), bytes.size(), &m) != 0) return;
        if (m.kind == P2P_PEER_REQUEST) {
            say("request from " + std::to_string(link->peer_id()));
            std::string answer = p2p_peer_response_encode(m.rid, m.begin, "piece from behind NAT");
            if (link->send_data(reinterpret_cast<const std::uint8_t*>(answer.data()),
                                answer.size()) == 0)
                answered++;
        } else if (m.status == 0 && m.data == "piece from behind NAT") {
            say("response from " + std::to_string(link->peer_id()));
            responses++;
        }
    };
    if (!node.login(me, std::chrono::seconds(20))) {
        say("no login");
        return 1;
    }
    say("logged in");

    p2p::PeerLink* link = node.manager().link_to(peer);
    link->add_user();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool ready_said = false;
    const std::string request = p2p_peer_request_encode(me, 0, 1000);
    while (std::chrono::steady_clock::now() < deadline) {
        if (link->ready()) {
            if (!ready_said) {
                say("ready " + node.manager().view(peer).best);
                ready_said = true;
            }
            if (responses == 0)
                link->send_data(reinterpret_cast<const std::uint8_t*>(request.data()),
                                request.size());
        }
        if (responses > 0 && answered > 0) {
            say("done");
            std::this_thread::sleep_for(std::chrono::seconds(5));
            link->release_user();
            return 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    say("timed out");
    return 1;
}
