// The site list of [https] hosts=: what it accepts and what it matches.
#include <gtest/gtest.h>

#include "tls/tls_hosts.h"

namespace {

// Five of the nine entries are kept. The blank entry, "bad host" with its space, and "x:0" are
// dropped. Names are trimmed and lowercased, the port defaults to 443, a bracketed IPv6 address
// may carry a port, and a bare IPv6 address is read as an address with port 443.
TEST(TlsHosts, ParsesDomainsAddressesAndPorts) {
    std::vector<TLS_HOST> hosts;
    EXPECT_EQ(
        tls_hosts_parse(
            " Video.Test ; cdn.example:8443;1.2.3.4;[::1]:444; ;bad host;x:0;2001:db8::1", &hosts),
        5);
    ASSERT_EQ(hosts.size(), 5u);
    EXPECT_EQ(hosts[0].name, "video.test");
    EXPECT_FALSE(hosts[0].is_ip);
    EXPECT_EQ(hosts[0].port, 443);
    EXPECT_EQ(hosts[1].port, 8443);
    EXPECT_TRUE(hosts[2].is_ip);
    EXPECT_EQ(hosts[3].name, "::1");
    EXPECT_EQ(hosts[3].port, 444);
    EXPECT_TRUE(hosts[4].is_ip);
    EXPECT_EQ(hosts[4].port, 443);
}

TEST(TlsHosts, MatchesNameSubdomainAddressAndPort) {
    std::vector<TLS_HOST> hosts;
    tls_hosts_parse("video.test;cdn.example:8443;1.2.3.4", &hosts);
    struct Case {
        const char* host;
        int port;
        bool match;
    } cases[] = {
        {"video.test", 443, true},   {"VIDEO.TEST.", 443, true},      {"a.b.video.test", 443, true},
        {"xvideo.test", 443, false}, {"video.test.evil", 443, false}, {"video.test", 8443, false},
        {"cdn.example", 8443, true}, {"cdn.example", 443, false},     {"1.2.3.4", 443, true},
        {"1.2.3.40", 443, false},    {"x.1.2.3.4", 443, false},       {"test", 443, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(tls_hosts_match(hosts, c.host, c.port), c.match) << c.host << ":" << c.port;
    EXPECT_TRUE(tls_hosts_cover(hosts, "www.cdn.example"));
    EXPECT_FALSE(tls_hosts_cover(hosts, "example"));
}

}  // namespace
