// The engine and a stream with an I/O layer: each side is woken by the
// readiness the layer asked for when it last said "would block", not by the
// side's usual one (a write that waits for the peer's answer sleeps while the
// socket has room; a read that has to send first sleeps while data waits),
// and bytes the layer holds are readable without the descriptor.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "acl_events.h"
#include "platform/socket.h"

namespace {

// A layer with two gates, as TLS has them. A write behind `write_gate` first
// needs one byte from the peer (a handshake answer); a read behind
// `read_gate` first needs to send one byte of its own (a renegotiation
// reply). Bytes read are hoarded and handed out one per call, so the layer
// may hold bytes the descriptor no longer shows.
struct Gates {
    bool write_gate = false;
    bool read_gate = false;
    bool want_read = true;
    std::string held;
};

long gates_read(void* ctx, int fd, void* buf, std::size_t len) {
    auto* g = static_cast<Gates*>(ctx);
    if (g->read_gate) {
        if (platform::sock_send_nowait(fd, "!", 1) != 1) {
            g->want_read = false;
            errno = EAGAIN;
            return -1;
        }
        g->read_gate = false;
    }
    if (g->held.empty()) {
        char tmp[4096];
        long n = platform::sock_recv_nowait(fd, tmp, sizeof tmp);
        if (n < 0) g->want_read = true;
        if (n <= 0) return n;
        g->held.assign(tmp, static_cast<std::size_t>(n));
    }
    if (len == 0) return 0;
    static_cast<char*>(buf)[0] = g->held[0];
    g->held.erase(0, 1);
    return 1;
}

long gates_write(void* ctx, int fd, const void* buf, std::size_t len) {
    auto* g = static_cast<Gates*>(ctx);
    if (g->write_gate) {
        char c;
        if (platform::sock_recv_nowait(fd, &c, 1) != 1) {
            g->want_read = true;
            errno = EAGAIN;
            return -1;
        }
        g->write_gate = false;
    }
    long n = platform::sock_send_nowait(fd, buf, len);
    if (n < 0) g->want_read = false;
    return n;
}

std::size_t gates_pending(void* ctx) { return static_cast<Gates*>(ctx)->held.size(); }
int gates_want_read(void* ctx) { return static_cast<Gates*>(ctx)->want_read ? 1 : 0; }
const char* gates_error(void*) { return ""; }
void gates_free(void*) {}

const ACL_VSTREAM_IO kGates = {gates_read,      gates_write, gates_pending,
                               gates_want_read, gates_error, gates_free};

// A connected pair: `stream` (non-blocking, with the layer) is the engine's
// end, `peer` the raw other end.
struct LayeredPair {
    ACL_VSTREAM* stream = nullptr;
    int peer = -1;
    Gates gates;
    LayeredPair() {
        int fds[2];
        if (platform::sock_pair(fds) != 0) return;
        stream = acl_vstream_fdopen(fds[0], 0, 0, 0, ACL_VSTREAM_TYPE_SOCK);
        acl_vstream_set_mode(stream, ACL_NON_BLOCKING);
        acl_vstream_set_io(stream, &kGates, &gates);
        peer = fds[1];
    }
    LayeredPair(const LayeredPair&) = delete;
    LayeredPair& operator=(const LayeredPair&) = delete;
    ~LayeredPair() {
        if (stream) acl_vstream_close(stream);
        if (peer >= 0) platform::sock_close(peer);
    }
    // Fills the stream's way out until the socket has no room.
    void fill_outgoing() {
        std::string chunk(65536, 'f');
        while (platform::sock_send_nowait(stream->fd, chunk.data(), chunk.size()) > 0) {
        }
    }
    // The peer takes everything sent to it.
    std::string drain_peer() {
        std::string got;
        char buf[65536];
        long n;
        while ((n = platform::sock_recv_nowait(peer, buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
        return got;
    }
};

std::vector<std::string>* g_log = nullptr;

void on_read(int type, ACL_EVENT*, ACL_VSTREAM*, void*) {
    g_log->push_back(type == ACL_EVENT_READ ? "r:read" : "r:other");
}

void on_write(int type, ACL_EVENT*, ACL_VSTREAM*, void*) {
    g_log->push_back(type == ACL_EVENT_WRITE ? "w:write" : "w:other");
}

// One side blocked by its layer: `block` makes the side's operation say
// "would block" in the other direction and leaves the side's usual readiness
// present; `release` gives the readiness the layer asked for; `finish` is
// the operation that then goes through.
struct BlockedSide {
    const char* name;
    bool write_side;
    std::function<void(LayeredPair&)> block;
    std::function<void(LayeredPair&)> release;
    std::function<void(LayeredPair&)> finish;
};

TEST(EventLayer, SideWakesOnlyOnTheReadinessItsLayerAskedFor) {
    const BlockedSide cases[] = {
        {"write waiting for the peer's answer", true,
         [](LayeredPair& p) {
             p.gates.write_gate = true;
             EXPECT_EQ(acl_vstream_write(p.stream, "hello", 5), 0);
             // The socket has room all along.
         },
         [](LayeredPair& p) { ASSERT_EQ(platform::sock_send(p.peer, "a", 1), 1); },
         [](LayeredPair& p) {
             EXPECT_EQ(acl_vstream_write(p.stream, "hello", 5), 5);
             EXPECT_EQ(p.drain_peer(), "hello");
         }},
        {"read that has to send first", false,
         [](LayeredPair& p) {
             p.fill_outgoing();
             p.gates.read_gate = true;
             std::string buf;
             int ready = 1;
             EXPECT_EQ(acl_vstream_read_ready(p.stream, &buf, &ready), 0);
             EXPECT_EQ(ready, 0);
             // Data waits on the socket all along.
             ASSERT_EQ(platform::sock_send(p.peer, "data", 4), 4);
         },
         [](LayeredPair& p) { p.drain_peer(); },
         [](LayeredPair& p) {
             std::string buf;
             int ready = 0;
             EXPECT_GT(acl_vstream_read_ready(p.stream, &buf, &ready), 0);
             EXPECT_EQ(ready, 1);
             EXPECT_EQ(buf, "d");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> log;
        g_log = &log;
        ACL_EVENT* ev = acl_event_new(0, 20000);
        {
            LayeredPair p;
            ASSERT_NE(p.stream, nullptr);
            c.block(p);
            if (c.write_side)
                acl_event_enable_write(ev, p.stream, 0, on_write, nullptr);
            else
                acl_event_enable_read(ev, p.stream, 0, on_read, nullptr);
            // The side's usual readiness is there: it must not wake the side.
            for (int i = 0; i < 3; i++) acl_event_loop(ev);
            EXPECT_TRUE(log.empty()) << log.front();

            c.release(p);
            acl_event_loop(ev);
            EXPECT_EQ(log, std::vector<std::string>{c.write_side ? "w:write" : "r:read"});
            c.finish(p);
            // Having gone through, the side waits the usual way again.
            EXPECT_EQ(acl_vstream_write_wait(p.stream), ACL_VSTREAM_WAIT_WRITE);
            EXPECT_EQ(acl_vstream_read_wait(p.stream), ACL_VSTREAM_WAIT_READ);
            acl_event_disable_readwrite(ev, p.stream);
        }
        acl_event_free(ev);
        g_log = nullptr;
    }
}

TEST(EventLayer, BytesTheLayerHoldsAreReadableWithoutWaiting) {
    std::vector<std::string> log;
    g_log = &log;
    // A second-long wait per pass: a pass that waited on the quiet socket
    // would come back empty.
    ACL_EVENT* ev = acl_event_new(1, 0);
    {
        LayeredPair p;
        ASSERT_EQ(platform::sock_send(p.peer, "ab", 2), 2);
        std::string buf;
        int ready = 0;
        ASSERT_EQ(acl_vstream_read_ready(p.stream, &buf, &ready), 1);
        ASSERT_EQ(buf, "a");
        // "b" is the layer's alone: the read buffer and the socket are empty.
        ASSERT_EQ(acl_vstream_bfrd_cnt(p.stream), 0u);
        ASSERT_EQ(acl_vstream_held(p.stream), 1u);

        acl_event_enable_read(ev, p.stream, 0, on_read, nullptr);
        acl_event_loop(ev);
        EXPECT_EQ(log, std::vector<std::string>{"r:read"});
        acl_event_disable_readwrite(ev, p.stream);
    }
    acl_event_free(ev);
    g_log = nullptr;
}

}  // namespace
