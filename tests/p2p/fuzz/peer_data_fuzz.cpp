// libFuzzer target over the peer data message reader and what range transfer
// does with a message from a peer: every input is read as a peer data
// message and handed to a live transfer that is fetching a resource from that
// peer and serves the peer's requests.
//
// Whatever the bytes, nothing may crash, leak or read outside the input; a
// message the reader accepts must be written back byte for byte the same (the
// reader is strict), the data-request handler is never asked for more than its
// buffer, and no delivery is longer than a piece.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "acl_msg.h"
#include "p2p_wire.h"
#include "range_transfer.h"

namespace {

constexpr std::uint64_t kRid = 1;
constexpr std::uint32_t kPeer = 7;

class Link : public p2p::PeerLink {
  public:
    std::uint32_t peer_id() const override { return kPeer; }
    bool ready() const override { return true; }
    int send_data(const std::uint8_t* data, std::size_t len) override {
        P2P_PEER_MESSAGE m;
        if (p2p_peer_message_decode(data, len, &m) != 0) __builtin_trap();
        return 0;
    }
    void add_user() override {}
    void release_user() override {}
};

class Links : public p2p::PeerLinks {
  public:
    p2p::PeerLink* link_to(std::uint32_t) override { return &link; }
    Link link;
};

int on_request(const P2P_DATA_REQUEST* req, char* buf, int size) {
    if (req->length > static_cast<std::uint64_t>(size)) __builtin_trap();
    int n = static_cast<int>(req->length);
    for (int i = 0; i < n; i++) buf[i] = static_cast<char>(req->offset + i);
    return n;
}

std::int64_t on_received(const char* data, const P2P_DATA_DELIVERY* d) {
    if (data != nullptr && d->length > p2p::P2P_PIECE_MAX) __builtin_trap();
    return data != nullptr ? static_cast<std::int64_t>(d->length) : 0;
}

std::mutex g_mu;
p2p::TimerQueue* g_timers;
p2p::RangeTransfer* g_xfer;
Links g_links;

// Keeps the transfer fetching from the peer, whatever the last input did.
void keep_fetching() {
    const p2p::FetchRecord* rec = g_xfer->fetch(kRid);
    if (rec == nullptr) {
        g_xfer->open_fetch({kRid, 0, 1 << 20});
        rec = g_xfer->fetch(kRid);
    }
    if (rec->peers().empty()) {
        P2P_QUERY_ANSWER a;
        a.rid = kRid;
        a.peers.push_back({kPeer, 0x7f000001});
        g_xfer->on_query_answer(a);
    }
    if (rec->empty()) g_xfer->hand({kRid, 0, 1 << 20});
}

void check_canonical(const std::uint8_t* data, std::size_t size, const P2P_PEER_MESSAGE& m) {
    std::string again;
    if (m.kind == P2P_PEER_REQUEST)
        again = p2p_peer_request_encode(m.rid, m.begin, m.length);
    else if (m.status != P2P_PEER_STATUS_OK)
        again = p2p_peer_refusal_encode(m.rid);
    else if (m.data.size() <= P2P_PEER_DATA_MAX)
        again = p2p_peer_response_encode(m.rid, m.begin, m.data);
    else
        return;
    if (again != std::string(reinterpret_cast<const char*>(data), size)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    acl_msg_open("/dev/null", "log");
    acl_debug_init("74:4");  // the debug lines format what they read, too
    g_timers = new p2p::TimerQueue;
    g_xfer = new p2p::RangeTransfer(g_mu, *g_timers,
                                    P2P_SESSION_CALLBACKS{on_request, on_received, nullptr});
    std::lock_guard<std::mutex> lock(g_mu);
    g_xfer->set_links(&g_links);
    keep_fetching();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    P2P_PEER_MESSAGE m;
    if (p2p_peer_message_decode(data, size, &m) == 0) check_canonical(data, size, m);
    std::lock_guard<std::mutex> lock(g_mu);
    g_xfer->on_peer_data(&g_links.link, data, size);
    keep_fetching();
    return 0;
}
