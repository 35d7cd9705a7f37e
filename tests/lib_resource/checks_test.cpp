// The acceleration path's questions: may a download be kept, stored in part,
// fetched over how many connections.
#include <sstream>

#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "resource_fixture.h"

namespace {

// std::getline drops the "\n" but keeps the "\r", so each line is fed with its "\r", as
// feed_header does. The results of the feeds are not checked.
template <typename Hdr>
void feed(Hdr* h, const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) http_hdr_feed_line(&h->hdr, line.data(), line.size());
    // This empty line closes the header whether or not the text ended with a blank line.
    http_hdr_feed_line(&h->hdr, "", 0);
}

// Owns one request and one response header and frees both on destruction. The request is always a
// GET with a Host line, and the response always opens with "HTTP/1.1 200 OK" followed by the
// caller's lines.
struct Headers {
    HTTP_HDR_REQ* req = http_hdr_req_new();
    HTTP_HDR_RES* res = http_hdr_res_new();
    // Each line in res_lines must end in "\r\n"; the feed adds the blank line that ends the
    // header.
    Headers(const std::string& host, const std::string& url, const std::string& res_lines) {
        feed(req, "GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\n");
        // Parsing comes only after the whole header is fed.
        http_hdr_req_parse_all(req);
        feed(res, "HTTP/1.1 200 OK\r\n" + res_lines);
        http_hdr_res_parse(res);
    }
    ~Headers() {
        http_hdr_req_free(req);
        http_hdr_res_free(res);
    }
};

class Checks : public resource_test::ResourceFixture {};

TEST_F(Checks, MaxConnections) {
    struct Case {
        const char* name;
        const char* host;
        std::string res;
        int want;
    };
    // Only an Accept-Ranges of bytes, in any letter case, without chunked encoding and on a host
    // other than the whole-file site allows 5 connections. Content-Length is not needed: the
    // second case has none and still gets 5.
    const Case cases[] = {
        {"ranges in bytes", "a.com", "Accept-Ranges: bytes\r\nContent-Length: 10\r\n", 5},
        {"Bytes in other letter case", "a.com", "Accept-Ranges: Bytes\r\n", 5},
        {"chunked", "a.com", "Transfer-Encoding: chunked\r\nAccept-Ranges: bytes\r\n", 1},
        {"no Accept-Ranges", "a.com", "Content-Length: 10\r\n", 1},
        {"ranges none", "a.com", "Accept-Ranges: none\r\n", 1},
        {"the whole-file site", "cdn." P2P_RESOURCE_WHOLE_FILE_SITE, "Accept-Ranges: bytes\r\n", 1},
    };
    for (const Case& c : cases) {
        Headers h(c.host, "/v.flv", c.res);
        EXPECT_EQ(resource_max_connections(h.req, h.res), c.want) << c.name;
    }
}

TEST_F(Checks, PartSaveAndAccelerate) {
    // An uppercase path with a query string still allows storing in part.
    Headers plain("a.com", "/V.FLV?x=1", "Content-Type: video/flv\r\nContent-Length: 1000\r\n");
    EXPECT_TRUE(resource_can_part_save(plain.req));
    Headers site(P2P_RESOURCE_WHOLE_FILE_SITE, "/v.flv", "Content-Type: video/flv\r\n");
    EXPECT_FALSE(resource_can_part_save(site.req));

    // The settings as start-up hands them over, the patterns in the profile
    // file they name; free space as the disk-space check finds it.
    P2P_CLIENT_CONFIG conf;
    // Every later resource_can_accelerate call reads these applied settings, so the config must be
    // applied first.
    conf.cache_path = cache();
    conf.max_space_mb = 1000;
    conf.app_dir = dir_.folder();
    conf.config_path = dir_.file("tarvoproxy.ini");
    tarvo_test::write_file(conf.config_path,
                           "[p2p]\nfile_regular=.+\\.flv$;.+\\.f4v$\ntype_regular=video/*flv$\n"
                           "exclude=none\n");
    p2p_client_apply_config(&conf, nullptr, nullptr);
    // Without this check, the false result for the huge body could come from a failed disk check
    // rather than from the length.
    ASSERT_EQ(_check_disk_space(cache().c_str()), 0);

    Headers flv("a.com", "/dir/V.FLV", "Content-Type: text/plain\r\nContent-Length: 1000\r\n");
    EXPECT_TRUE(resource_can_accelerate(flv.req, flv.res));      // the URL is lowercased first
    EXPECT_TRUE(resource_can_accelerate(plain.req, plain.res));  // by its content type
    Headers f4v("a.com", "/clip.f4v", "Content-Type: text/plain\r\nContent-Length: 1000\r\n");
    EXPECT_TRUE(resource_can_accelerate(f4v.req, f4v.res));  // a pattern of the profile file
    // Neither the URL nor the type matches any pattern.
    Headers html("a.com", "/page", "Content-Type: text/html\r\nContent-Length: 1000\r\n");
    EXPECT_FALSE(resource_can_accelerate(html.req, html.res));
    // The URL matches a file pattern, yet a missing Content-Type still refuses the download.
    Headers no_type("a.com", "/a.flv", "Content-Length: 1000\r\n");
    EXPECT_FALSE(resource_can_accelerate(no_type.req, no_type.res));
    // Longer than the volume's free space: the disk is full for it.
    Headers huge("a.com", "/dir/v.flv",
                 "Content-Type: video/flv\r\nContent-Length: 4611686018427387904\r\n");
    // The length is 2^62 bytes.
    EXPECT_FALSE(resource_can_accelerate(huge.req, huge.res));

    char buf[1024];
    // The path comes back as the cache path of the applied record.
    resource_get_cache_path(buf, sizeof(buf));
    EXPECT_EQ(std::string(buf), cache());
}

}  // namespace
