// A stream with an I/O layer: reads and writes go through the layer, bytes
// the layer already holds are read without waiting on the descriptor, a
// write that waits for the peer's bytes waits for them (not for room), and
// the layer's failure text becomes the stream's.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "acl_vstream.h"
#include "platform/socket.h"

namespace {

// A layer that takes everything the socket has in one go and hands it out a
// byte per call: after the first read the descriptor is empty while the
// layer still holds bytes, as a TLS layer holds the rest of a record.
struct Hoard {
    std::string held;
    bool want_read = false;  // the next write waits for the peer's bytes first
    bool fail = false;
    int freed = 0;
};

long hoard_read(void* ctx, int fd, void* buf, std::size_t len) {
    auto* h = static_cast<Hoard*>(ctx);
    if (h->fail) {
        errno = EPROTO;
        return -1;
    }
    if (h->held.empty()) {
        char tmp[4096];
        long n = platform::sock_recv_nowait(fd, tmp, sizeof tmp);
        if (n <= 0) return n;
        h->held.assign(tmp, static_cast<std::size_t>(n));
    }
    if (len == 0) return 0;
    static_cast<char*>(buf)[0] = h->held[0];
    h->held.erase(0, 1);
    return 1;
}

long hoard_write(void* ctx, int fd, const void* buf, std::size_t len) {
    auto* h = static_cast<Hoard*>(ctx);
    if (h->want_read) {
        // Waits for one byte from the peer before it sends anything.
        char c;
        if (platform::sock_recv_nowait(fd, &c, 1) != 1) {
            errno = EAGAIN;
            return -1;
        }
        h->want_read = false;
    }
    return platform::sock_send_nowait(fd, buf, len);
}

std::size_t hoard_pending(void* ctx) { return static_cast<Hoard*>(ctx)->held.size(); }
int hoard_want_read(void* ctx) { return static_cast<Hoard*>(ctx)->want_read ? 1 : 0; }
const char* hoard_error(void* ctx) { return static_cast<Hoard*>(ctx)->fail ? "hoard broke" : ""; }
void hoard_free(void* ctx) { static_cast<Hoard*>(ctx)->freed++; }

const ACL_VSTREAM_IO kHoard = {hoard_read,      hoard_write, hoard_pending,
                               hoard_want_read, hoard_error, hoard_free};

struct Pair {
    Pair() {
        EXPECT_EQ(platform::sock_pair(fds), 0);
        stream = acl_vstream_fdopen(fds[0], 0, 0, 2, ACL_VSTREAM_TYPE_SOCK);
        acl_vstream_set_io(stream, &kHoard, &hoard);
    }
    ~Pair() {
        if (stream) acl_vstream_close(stream);
        platform::sock_close(fds[1]);
    }
    int fds[2] = {-1, -1};
    Hoard hoard;
    ACL_VSTREAM* stream = nullptr;
};

TEST(VstreamIo, HeldBytesAreReadWithoutWaitingOnTheDescriptor) {
    Pair p;
    ASSERT_EQ(platform::sock_send(p.fds[1], "line one\nline two\n", 18), 18);
    char buf[64];
    // Two second time limit: a wait on the (by then empty) descriptor would
    // time out before the second line, which the layer holds.
    ASSERT_EQ(acl_vstream_gets(p.stream, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "line one\n");
    ASSERT_EQ(acl_vstream_gets(p.stream, buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "line two\n");
    EXPECT_EQ(p.stream->flag & ACL_VSTREAM_FLAG_TIMEOUT, 0u);
}

TEST(VstreamIo, WriteWaitingForThePeerWaitsForItsBytes) {
    Pair p;
    p.hoard.want_read = true;
    std::thread peer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        platform::sock_send(p.fds[1], "x", 1);
    });
    EXPECT_EQ(acl_vstream_writen(p.stream, "hello", 5), 5);
    peer.join();
    char got[8] = "";
    ASSERT_EQ(platform::sock_recv(p.fds[1], got, sizeof got), 5);
    EXPECT_EQ(std::string(got, 5), "hello");
}

TEST(VstreamIo, LayerFailureTextIsTheStreamsAndCloseFreesTheLayer) {
    Pair p;
    p.hoard.fail = true;
    ASSERT_EQ(platform::sock_send(p.fds[1], "x", 1), 1);
    char buf[8];
    EXPECT_EQ(acl_vstream_read(p.stream, buf, sizeof buf), ACL_VSTREAM_EOF);
    EXPECT_TRUE(p.stream->flag & ACL_VSTREAM_FLAG_ERR);
    EXPECT_STREQ(acl_vstream_strerror(p.stream), "hoard broke");
    acl_vstream_close(p.stream);
    p.stream = nullptr;
    EXPECT_EQ(p.hoard.freed, 1);
}

}  // namespace
