// Sockets and the resolver: the mode a socket is born in, the address texts
// of both ends, and dotted addresses answered without the resolver.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/resolver.h"

namespace {

// A listening loopback socket on a port the system picks.
struct Listening {
    platform::FdHandle fd{platform::sock_tcp()};
    int port = 0;
    Listening() {
        EXPECT_EQ(platform::sock_bind_listen(fd.get(), "127.0.0.1", 0, 4), 0);
        std::string local;
        EXPECT_EQ(platform::sock_local_addr(fd.get(), local), 0);
        port = std::stoi(local.substr(local.rfind(':') + 1));
    }
};

}  // namespace

TEST(Socket, BornInTheModeAskedAndEachEndNamesTheOther) {
    Listening lis;
    for (bool nonblocking : {false, true}) {
        SCOPED_TRACE(nonblocking);
        platform::FdHandle client(platform::sock_tcp(nonblocking));
        ASSERT_TRUE(client.valid());
        EXPECT_EQ(platform::sock_is_nonblocking(client.get()), nonblocking ? 1 : 0);
        int rc = platform::sock_connect(client.get(), "127.0.0.1", lis.port);
        ASSERT_TRUE(rc == 0 || (nonblocking && errno == EINPROGRESS));
        ASSERT_EQ(platform::fd_wait(lis.fd.get(), platform::WAIT_READ, 5000), 1);

        std::string peer;
        platform::FdHandle accepted(platform::sock_accept(lis.fd.get(), &peer, nonblocking));
        ASSERT_TRUE(accepted.valid());
        EXPECT_EQ(platform::sock_is_nonblocking(accepted.get()), nonblocking ? 1 : 0);
        std::string client_end, server_end;
        ASSERT_EQ(platform::sock_local_addr(client.get(), client_end), 0);
        ASSERT_EQ(platform::sock_peer_addr(client.get(), server_end), 0);
        EXPECT_EQ(peer, client_end);
        EXPECT_EQ(server_end, "127.0.0.1:" + std::to_string(lis.port));
    }
}

TEST(Resolver, DottedAddressIsItsOwnAnswer) {
    const struct {
        const char* name;
        const char* addr;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"10.200.3.4", "10.200.3.4"},
        {"255.255.255.255", "255.255.255.255"},
        {"0.0.0.0", "0.0.0.0"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> addrs;
        std::string error;
        ASSERT_EQ(platform::resolve_ipv4(c.name, addrs, error), 0) << c.name << ": " << error;
        EXPECT_EQ(addrs, std::vector<std::string>{c.addr}) << c.name;
    }
    // Other spellings of a number still go to the resolver, which reads them
    // its own way (inet_aton's: "127.1" is 127.0.0.1).
    std::vector<std::string> addrs;
    std::string error;
    ASSERT_EQ(platform::resolve_ipv4("127.1", addrs, error), 0) << error;
    EXPECT_EQ(addrs, std::vector<std::string>{"127.0.0.1"});
}
