// libFuzzer targets of peer address discovery (one per build, chosen by
// DISCOVERY_FUZZ_TARGET):
//   1  the candidate blob reader: whatever it accepts writes back to the
//      same bytes;
//   2  the STUN reader, and every input handed to a live channel as a
//      datagram from its peer's address (checks, answers, data messages).
// Whatever the bytes, nothing may crash, leak or read outside the input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "acl_msg.h"
#include "candidate.h"
#include "peer_channel.h"
#include "stun_message.h"

namespace {

#if DISCOVERY_FUZZ_TARGET == 2
// A host with no manager behind it: one STUN port towards the discard port,
// events dropped.
class Host : public p2p::ChannelHost {
  public:
    std::mutex& mutex() override { return mu_; }
    std::uint64_t now() override { return ++now_; }
    std::vector<std::uint32_t> local_networks() override { return {}; }
    const platform::UdpAddr* stun_server() override { return &stun_; }
    void send_relay(std::uint32_t, std::string) override {}
    bool port_allowed() override { return true; }
    void ready_changed(p2p::P2PSession*) override {}
    void peer_data(p2p::P2PSession*, std::string bytes) override {
        if (bytes.empty() || bytes[0] != 3) __builtin_trap();
    }
    void port_opened(p2p::P2PSession*, p2p::PeerPort*) override {}
    void port_closing(p2p::PeerPort*) override {}
    void close_channel(p2p::P2PSession* ch) override { ch->close(); }

  private:
    std::mutex mu_;
    std::uint64_t now_ = 1000;
    platform::UdpAddr stun_{0x7f000001, 9};
};

Host g_host;
std::unique_ptr<p2p::P2PSession> g_channel;
const platform::UdpAddr kPeer{0x7f000001, 9};
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    acl_msg_open("/dev/null", "log");
    acl_debug_init("74:4");  // the debug lines format what they read, too
#if DISCOVERY_FUZZ_TARGET == 2
    g_channel = std::make_unique<p2p::P2PSession>(g_host, 7, 1);
    std::lock_guard<std::mutex> lock(g_host.mutex());
    g_channel->start();
    p2p::P2P_CANDIDATE c;
    c.addr = kPeer;
    c.username = "remoteusername00";
    c.password = "remotepassword00";
    g_channel->add_remote_candidate(c);
    g_channel->tick();  // a check is under way
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if DISCOVERY_FUZZ_TARGET == 1
    p2p::P2P_CANDIDATE c;
    if (p2p::p2p_candidate_read(data, size, &c) == 0) {
        std::string again = p2p::p2p_candidate_write(c);
        if (again.size() != size ||
            again.compare(2, std::string::npos, reinterpret_cast<const char*>(data) + 2,
                          size - 2) != 0)
            __builtin_trap();
    }
#else
    p2p::STUN_MESSAGE m;
    if (p2p::stun_read(data, size, &m) == 0 && m.error_code != 0 &&
        (m.error_code < 100 || m.error_code > 699))
        __builtin_trap();
    std::lock_guard<std::mutex> lock(g_host.mutex());
    g_channel->on_datagram(g_channel->ports().front().get(), data, size, kPeer);
    g_channel->tick();
#endif
    return 0;
}
