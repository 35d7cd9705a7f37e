// Buffered streams in blocking use: connect, line and count reads, buffered
// writes, time-outs, end of file, close handles and file streams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "acl_vstream.h"
#include "platform/fd_file.h"
#include "platform/socket.h"
#include "test_support.h"

namespace {

// A loopback listener and the "ip:port" to reach it.
struct Listener {
    // Port 0 lets the system choose a free port; addr() reads back the address actually bound.
    ACL_VSTREAM* stream = acl_vstream_listen_ex("127.0.0.1:0", 16, ACL_BLOCKING, 0, 0);
    std::string addr() const { return acl_vstream_local_addr(stream); }
    ~Listener() { acl_vstream_close(stream); }
};

TEST(VstreamBlocking, EchoLinesCountsAndBufferedWrites) {
    Listener lis;
    ASSERT_NE(lis.stream, nullptr);
    // The server echoes each line until gets returns 0 or less, which happens once the client
    // closes, then closes its own side.
    std::thread server([&] {
        ACL_VSTREAM* c = acl_vstream_accept_ex(lis.stream, nullptr, 0);
        ASSERT_NE(c, nullptr);
        char line[256];
        int n;
        while ((n = acl_vstream_gets(c, line, sizeof(line))) > 0)
            ASSERT_EQ(acl_vstream_writen(c, line, static_cast<size_t>(n)), n);
        acl_vstream_close(c);
    });

    ACL_VSTREAM* s = acl_vstream_connect_ex(lis.addr().c_str(), ACL_BLOCKING, 5, 5, 100);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(acl_vstream_bufsize(s), static_cast<size_t>(ACL_VSTREAM_BUFSIZE));

    // Several small buffered writes go out together on the flush.
    ASSERT_EQ(acl_vstream_buffed_fprintf(s, "hello %d\r\n", 1), 9);
    ASSERT_EQ(acl_vstream_buffed_writen(s, "second\n", 7), 7);
    // Nothing need reach the server before this flush, which sends both pieces together.
    ASSERT_EQ(acl_vstream_fflush(s), 0);

    char buf[64];
    // gets keeps the line end, so "hello 1\r\n" counts 9. gets_nonl below strips it and returns 6
    // for "second".
    ASSERT_EQ(acl_vstream_gets(s, buf, sizeof(buf)), 9);
    EXPECT_STREQ(buf, "hello 1\r\n");
    ASSERT_EQ(acl_vstream_gets_nonl(s, buf, sizeof(buf)), 6);
    EXPECT_STREQ(buf, "second");

    // A long line in pieces through a small caller buffer, then readn.
    std::string big(20000, 'x');
    big += "\n";
    ASSERT_EQ(acl_vstream_writen(s, big.data(), big.size()), static_cast<int>(big.size()));
    std::string back(big.size(), '\0');
    // readn keeps reading until all 20001 echoed bytes have come, however the server's writes are
    // split.
    ASSERT_EQ(acl_vstream_readn(s, back.data(), back.size()), static_cast<int>(big.size()));
    EXPECT_EQ(back, big);

    // A line longer than the caller's buffer comes in pieces.
    ASSERT_EQ(acl_vstream_fprintf(s, "0123456789\n"), 11);
    char small[5];
    // A 5-byte buffer takes at most 4 bytes plus the terminating NUL. The 11-byte line therefore
    // comes as 4, 4 and 3 bytes: "0123", "4567", "89\n".
    ASSERT_EQ(acl_vstream_gets(s, small, sizeof(small)), 4);
    EXPECT_STREQ(small, "0123");
    ASSERT_EQ(acl_vstream_gets(s, small, sizeof(small)), 4);
    ASSERT_EQ(acl_vstream_gets(s, small, sizeof(small)), 3);
    EXPECT_STREQ(small, "89\n");

    // An empty line reads as 0 without its end.
    ASSERT_EQ(acl_vstream_fprintf(s, "\r\n"), 2);
    // An empty line returns 0, which is distinct from ACL_VSTREAM_EOF.
    EXPECT_EQ(acl_vstream_gets_nonl(s, buf, sizeof(buf)), 0);

    // Closing the client ends the server's read loop, so the join returns.
    acl_vstream_close(s);
    server.join();
}

TEST(VstreamBlocking, ReadTimeoutFlagsTheStream) {
    Listener lis;
    ASSERT_NE(lis.stream, nullptr);
    std::atomic<bool> done{false};
    // The server accepts but writes nothing until the flag is set, so the client's read must time
    // out first.
    std::thread server([&] {
        ACL_VSTREAM* c = acl_vstream_accept_ex(lis.stream, nullptr, 0);
        // Stay silent until the client has given up.
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        acl_vstream_writen(c, "late\n", 5);
        acl_vstream_close(c);
    });

    ACL_VSTREAM* s = acl_vstream_connect_ex(lis.addr().c_str(), ACL_BLOCKING, 5, 1, 0);
    ASSERT_NE(s, nullptr);
    char buf[64];
    // The time-out shows as ACL_VSTREAM_EOF, and only the flag and the text tell it apart from end
    // of file.
    EXPECT_EQ(acl_vstream_gets(s, buf, sizeof(buf)), ACL_VSTREAM_EOF);
    EXPECT_TRUE(s->flag & ACL_VSTREAM_FLAG_TIMEOUT);
    EXPECT_STREQ(acl_vstream_strerror(s), "read timeout");

    // The time-out is not final: a later read gets what comes. The line is
    // sent before the read starts, so a slow server thread cannot run the
    // read into its one-second time-out again.
    done = true;
    server.join();
    // "late\n" is 5 bytes, and a successful read clears the time-out flag.
    EXPECT_EQ(acl_vstream_gets(s, buf, sizeof(buf)), 5);
    EXPECT_FALSE(s->flag & ACL_VSTREAM_FLAG_TIMEOUT);
    acl_vstream_close(s);
}

TEST(VstreamBlocking, WriteTimeoutWhenThePeerStopsReading) {
    int fds[2];
    ASSERT_EQ(platform::sock_pair(fds), 0);
    // Small socket buffers on one end, with nobody reading fds[1], let a 1 MiB write fill them and
    // stall.
    platform::sock_set_buffers(fds[0], 4096, 4096);
    ACL_VSTREAM* s = acl_vstream_fdopen(fds[0], 0, 0, 1, ACL_VSTREAM_TYPE_SOCK);
    std::string big(1 << 20, 'w');
    // writen gives up with ACL_VSTREAM_EOF instead of blocking forever.
    EXPECT_EQ(acl_vstream_writen(s, big.data(), big.size()), ACL_VSTREAM_EOF);
    EXPECT_TRUE(s->flag & ACL_VSTREAM_FLAG_TIMEOUT);
    EXPECT_STREQ(acl_vstream_strerror(s), "write timeout");
    acl_vstream_close(s);
    platform::sock_close(fds[1]);
}

TEST(VstreamBlocking, HalfLineThenEndOfFile) {
    Listener lis;
    ASSERT_NE(lis.stream, nullptr);
    std::thread server([&] {
        // The server sends "half" with no line end and closes at once.
        ACL_VSTREAM* c = acl_vstream_accept_ex(lis.stream, nullptr, 0);
        acl_vstream_writen(c, "half", 4);
        acl_vstream_close(c);
    });
    ACL_VSTREAM* s = acl_vstream_connect_ex(lis.addr().c_str(), ACL_BLOCKING, 0, 5, 0);
    ASSERT_NE(s, nullptr);
    char buf[64];
    // At end of file the partial line is returned as it stands, 4 bytes; only the next call
    // reports the end.
    EXPECT_EQ(acl_vstream_gets(s, buf, sizeof(buf)), 4);
    EXPECT_STREQ(buf, "half");
    EXPECT_EQ(acl_vstream_gets(s, buf, sizeof(buf)), ACL_VSTREAM_EOF);
    EXPECT_TRUE(s->flag & ACL_VSTREAM_FLAG_EOF);
    // rfind(..., 0) == 0 checks that the text starts with "closed by peer(".
    EXPECT_EQ(std::string(acl_vstream_strerror(s)).rfind("closed by peer(", 0), 0u);
    server.join();
    acl_vstream_close(s);
}

TEST(VstreamConnect, BadAddressesFail) {
    // These are a missing port, a port that is not a number, and a name in the reserved .invalid
    // domain, which never resolves.
    EXPECT_EQ(acl_vstream_connect_ex("127.0.0.1", ACL_BLOCKING, 1, 1, 0), nullptr);
    EXPECT_EQ(acl_vstream_connect_ex("127.0.0.1:notaport", ACL_BLOCKING, 1, 1, 0), nullptr);
    EXPECT_EQ(acl_vstream_connect_ex("no-such-host.invalid:80", ACL_BLOCKING, 1, 1, 0), nullptr);

    // A port nobody listens on: refused both timed and direct.
    int port;
    {
        Listener lis;
        ASSERT_NE(lis.stream, nullptr);
        port = std::stoi(lis.addr().substr(lis.addr().rfind(':') + 1));
    }
    std::string addr = "127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(acl_vstream_connect_ex(addr.c_str(), ACL_BLOCKING, 2, 1, 0), nullptr);
    EXPECT_EQ(acl_vstream_connect_ex(addr.c_str(), ACL_BLOCKING, 0, 1, 0), nullptr);
}

// Connected and accepted streams come in the mode asked for (an accepted one
// in its listener's), name both ends, and switch modes through the stream.
TEST(VstreamConnect, StreamsKnowTheirModeAndBothAddresses) {
    for (int mode : {ACL_BLOCKING, ACL_NON_BLOCKING}) {
        SCOPED_TRACE(mode);
        ACL_VSTREAM* ls = acl_vstream_listen_ex("127.0.0.1:0", 16, mode, 0, 0);
        ASSERT_NE(ls, nullptr);
        std::string addr = acl_vstream_local_addr(ls);
        ACL_VSTREAM* c = acl_vstream_connect_ex(addr.c_str(), mode, 5, 0, 0);
        ASSERT_NE(c, nullptr);
        // Waiting until the listener is readable ensures the accept has a connection ready, which
        // the non-blocking listener needs.
        ASSERT_EQ(acl_read_wait(ls->fd, 5), 0);
        ACL_VSTREAM* a = acl_vstream_accept_ex(ls, nullptr, 0);
        ASSERT_NE(a, nullptr);
        int nonblocking = mode == ACL_NON_BLOCKING ? 1 : 0;
        EXPECT_EQ(platform::sock_is_nonblocking(c->fd), nonblocking);
        EXPECT_EQ(platform::sock_is_nonblocking(a->fd), nonblocking);
        // The client's peer is the listener's address; the accepted stream's peer is the client's
        // local address, and its own local address is the listener's.
        EXPECT_EQ(c->addr_peer, addr);
        EXPECT_EQ(a->addr_peer, acl_vstream_local_addr(c));
        EXPECT_EQ(std::string(acl_vstream_local_addr(a)), addr);

        int other = mode == ACL_BLOCKING ? ACL_NON_BLOCKING : ACL_BLOCKING;
        EXPECT_EQ(acl_vstream_set_mode(a, other), 0);
        EXPECT_EQ(platform::sock_is_nonblocking(a->fd), 1 - nonblocking);
        acl_vstream_close(a);
        acl_vstream_close(c);
        acl_vstream_close(ls);
    }
}

// Close handles append their context letter, recording the order in which they ran.
std::string g_order;
void mark(ACL_VSTREAM*, void* ctx) { g_order += static_cast<const char*>(ctx); }

TEST(VstreamClose, HandlesRunInOrderAndOneCanBeRemoved) {
    g_order.clear();
    char a[] = "a", b[] = "b", c[] = "c";
    int fds[2];
    ASSERT_EQ(platform::sock_pair(fds), 0);
    ACL_VSTREAM* s = acl_vstream_fdopen(fds[0], 0, 10, 0, ACL_VSTREAM_TYPE_SOCK);
    EXPECT_EQ(acl_vstream_bufsize(s), static_cast<size_t>(ACL_VSTREAM_BUFSIZE));
    acl_vstream_add_close_handle(s, mark, a);
    acl_vstream_add_close_handle(s, mark, b);
    acl_vstream_add_close_handle(s, mark, c);
    // Removal matches the function and context together, so only the handle added with b goes.
    acl_vstream_delete_close_handle(s, mark, b);
    acl_vstream_delete_close_handle(s, mark, nullptr);  // no such pair: nothing removed
    acl_vstream_close(s);
    // The two remaining handles run in the order they were added.
    EXPECT_EQ(g_order, "ac");
    platform::sock_close(fds[1]);
}

TEST(VstreamFile, WriteThenReadLines) {
    tarvo_test::TempDir dir;
    std::string path = dir.file("lines.txt");
    ACL_VSTREAM* w = acl_vstream_fopen(
        path.c_str(), platform::FD_WRITE | platform::FD_CREATE | platform::FD_TRUNCATE, 0600, 0);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(acl_vstream_buffed_fprintf(w, "one\n"), 4);
    EXPECT_EQ(acl_vstream_buffed_fprintf(w, "two"), 3);
    // Both buffered writes were still in the buffer, and close writes them out and returns 0.
    EXPECT_EQ(acl_vstream_close(w), 0);  // the close flushes

    ACL_VSTREAM* r = acl_vstream_fopen(path.c_str(), platform::FD_READ, 0, 0);
    ASSERT_NE(r, nullptr);
    char buf[16];
    EXPECT_EQ(acl_vstream_gets_nonl(r, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "one");
    // The last line has no newline, so gets returns its 3 bytes at end of file, and the next read
    // then returns ACL_VSTREAM_EOF.
    EXPECT_EQ(acl_vstream_gets(r, buf, sizeof(buf)), 3);
    EXPECT_STREQ(buf, "two");
    EXPECT_EQ(acl_vstream_read(r, buf, sizeof(buf)), ACL_VSTREAM_EOF);
    acl_vstream_close(r);
}

}  // namespace
