// The HTTP worker's checks without a network: the Content-Range it accepts,
// the answer of another version, and which redirects it follows with what.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "../lib_protocol/http_test_util.h"
#include "http_status.h"
#include "store_http/http_redirect.h"
#include "store_http/http_worker.h"
#include "store_test_util.h"
#include "test_support.h"

namespace {

// Joins the lines with CRLF and adds the blank line that ends a header, so each caller passes bare
// header lines. Being a gtest ASSERT inside a void helper, a failed parse returns only from this
// function, and the calling test goes on with whatever was fed.
void feed(HTTP_HDR* hdr, const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    ASSERT_EQ(feed_header(hdr, text + "\r\n"), HTTP_CHAT_OK) << text;
}

// Builds a response header from a status line and header lines. The ResPtr owns the object, so
// each case frees its answer when it leaves scope.
ResPtr response(const std::vector<std::string>& lines) {
    ResPtr res(http_hdr_res_new());
    feed(&res->hdr, lines);
    return res;
}

// Every request carries Cookie, Authorization and Range along with the given target and Host. The
// redirect cases can then check which of them survive a hop; only the target and host vary.
ReqPtr request(const std::string& target, const std::string& host) {
    ReqPtr req(http_hdr_req_new());
    feed(&req->hdr, {"GET " + target + " HTTP/1.1", "Host: " + host, "Cookie: s=1",
                     "Authorization: Basic eDp5", "Range: bytes=0-9"});
    EXPECT_EQ(http_hdr_req_parse_all(req.get()), 0);
    return req;
}

// The asked range is 1000-1999, and a 206 answer matches only if its stated from and to both equal
// it. The unit is matched without regard to case, and tabs or spaces may follow it. The total may
// be a number or "*". A missing end, a missing total, another unit or a stray character gives 0
// without a log line.
TEST(HttpWorkerAnswer, ContentRangeMustStateTheRangeAskedFor) {
    tarvo_test::TempDir dir;
    store_test::LogCapture log(dir.file("answer_range.log"));
    struct Case {
        const char* value;  // null: no Content-Range
        int result;
        const char* logged;
    } cases[] = {
        {"bytes 1000-1999/5000", 1, ""},
        {"BYTES\t 1000-1999/*", 1, ""},
        {"bytes 1000-2999/5000", 0, "to(2999) != off_to(1999)"},
        {"bytes 999-1999/5000", 0, "from(999) != off_from(1000)"},
        {nullptr, 0, ""},
        {"items 1000-1999/5000", 0, ""},
        {"bytes -1999/5000", 0, ""},
        {"bytes 1000-/5000", 0, ""},
        {"bytes 1000-1999", 0, ""},
        {"bytes 10x0-1999/5000", 0, ""},
        // Longer than 64 bits: a mismatch, never an overflow.
        {"bytes 99999999999999999999-1999/5000", 0, "number too long"},
        {"bytes 1000-18446744073709551616999/5000", 0, "number too long"},
        {"bytes 1000-9223372036854775808/5000", 0, "number too long"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "none");
        std::vector<std::string> lines{"HTTP/1.1 206 Partial Content"};
        if (c.value != nullptr) lines.push_back(std::string("Content-Range: ") + c.value);
        ResPtr res = response(lines);
        // The log collects lines across cases, so the count taken before each call lets a case
        // prove that its own message was logged exactly once more. An empty logged string skips
        // the check.
        int before = *c.logged ? log.count(c.logged) : 0;
        EXPECT_EQ(http_support_range(res.get(), 1000, 1999), c.result);
        if (*c.logged) {
            EXPECT_EQ(log.count(c.logged), before + 1);
        }
    }
    // Numbers near the top of int64 are still read. 9223372036854775806 (INT64_MAX - 1) is
    // accepted, while 9223372036854775808 above is refused as too long.
    ResPtr top = response({"HTTP/1.1 206 Partial Content",
                           "Content-Range: bytes 9223372036854775806-9223372036854775806/*"});
    EXPECT_EQ(http_support_range(top.get(), INT64_MAX - 1, INT64_MAX - 1), 1);
}

// A 206 answer is compared with the first answer, whose total was 5000. Its Content-Range total
// must be exactly 5000, so "*", 5001 or a missing header fail in both columns. ETag and
// Last-Modified are compared only when the first answer had them. A weak W/"abc" then differs from
// "abc", and dropping either validator fails.
TEST(HttpWorkerAnswer, AnotherVersionOfTheResourceIsNoMatch) {
    tarvo_test::TempDir dir;
    store_test::LogCapture log(dir.file("answer_version.log"));
    const std::string etag = "ETag: \"abc\"";
    const std::string modified = "Last-Modified: Sat, 12 Dec 2026 10:00:00 GMT";
    ResPtr first = response({"HTTP/1.1 200 OK", "Content-Length: 5000", etag, modified});
    ResPtr bare = response({"HTTP/1.1 200 OK", "Content-Length: 5000"});
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        int with_validators;  // against an answer with ETag and Last-Modified
        int without;          // against an answer without either
    } cases[] = {
        {"same", {"Content-Range: bytes 0-9/5000", etag, modified}, 1, 1},
        {"other total", {"Content-Range: bytes 0-9/5001", etag, modified}, 0, 0},
        {"unknown total", {"Content-Range: bytes 0-9/*", etag, modified}, 0, 0},
        {"total beyond 64 bits", {"Content-Range: bytes 0-9/99999999999999999999", etag}, 0, 0},
        {"no Content-Range", {etag, modified}, 0, 0},
        {"other ETag", {"Content-Range: bytes 0-9/5000", "ETag: \"abd\"", modified}, 0, 1},
        {"weak form of the ETag",
         {"Content-Range: bytes 0-9/5000", "ETag: W/\"abc\"", modified},
         0,
         1},
        {"ETag dropped", {"Content-Range: bytes 0-9/5000", modified}, 0, 1},
        {"other Last-Modified",
         {"Content-Range: bytes 0-9/5000", etag, "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT"},
         0,
         1},
        {"Last-Modified dropped", {"Content-Range: bytes 0-9/5000", etag}, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> lines{"HTTP/1.1 206 Partial Content"};
        lines.insert(lines.end(), c.lines.begin(), c.lines.end());
        ResPtr res = response(lines);
        EXPECT_EQ(http_worker_same_version(first.get(), 5000, res.get()), c.with_validators);
        EXPECT_EQ(http_worker_same_version(bare.get(), 5000, res.get()), c.without);
        // A null first answer behaves like one without validators: only the total is checked.
        EXPECT_EQ(http_worker_same_version(nullptr, 5000, res.get()), c.without);
    }
}

TEST(HttpWorkerRedirect, OnlyPublicUnicastAddressesAreOpenToOtherHosts) {
    struct Case {
        const char* ip;
        int open;
    } cases[] = {
        {"198.51.100.7", 1},   {"8.8.8.8", 1},        {"172.15.255.255", 1},
        {"172.32.0.1", 1},     {"100.63.255.255", 1}, {"223.255.255.255", 1},
        {"0.0.0.0", 0},        {"0.1.2.3", 0},        {"127.0.0.1", 0},
        {"127.9.8.7", 0},      {"10.0.0.1", 0},       {"172.16.0.1", 0},
        {"172.31.255.255", 0}, {"192.168.1.1", 0},    {"169.254.169.254", 0},
        {"100.64.0.1", 0},     {"224.0.0.1", 0},      {"255.255.255.255", 0},
        {"240.0.0.1", 0},      {"localhost", 0},      {"", 0},
        {"127.1", 0},          {"0177.0.0.1", 0},
    };
    for (const auto& c : cases) EXPECT_EQ(http_redirect_addr_public(c.ip), c.open) << c.ip;
    EXPECT_EQ(http_redirect_addr_public(nullptr), 0);
}

// Resolver installed through the seam. Known names map to fixed address lists, and any other name
// sets error and returns -1. The redirect code then refuses the target, as the unknown.test case
// expects.
int test_resolve(const char* name, std::vector<std::string>& addrs, std::string& error) {
    const std::string n(name);
    if (n == "cdn.test") {
        addrs = {"198.51.100.7", "203.0.113.9"};
    } else if (n == "split.test") {
        addrs = {"198.51.100.7", "10.1.2.3"};  // one private address is enough to refuse
    } else if (n == "intranet.test") {
        addrs = {"192.168.1.5"};
    } else {
        error = "no such name";
        return -1;
    }
    return 0;
}

// The same origin compares host and port without regard to case and fills in port 80, and it keeps
// Cookie and Authorization. Another host is followed only over http and only if it resolves to
// public addresses alone, and then both credentials are removed. Range is kept on every followed
// hop.
TEST(HttpWorkerRedirect, FollowsWithinTheOriginOrToPublicHostsWithoutCredentials) {
    tarvo_test::TempDir dir;
    store_test::LogCapture log(dir.file("redirect.log"));
    http_redirect_set_resolver_seam(test_resolve);
    struct Case {
        const char* browser_host;
        const char* location;
        const char* to;  // the next request's address; null: refused
        bool credentials;
    } cases[] = {
        // Within the origin, whatever the spelling: credentials stay.
        {"video.test", "/other/v.flv", "video.test:80", true},
        {"video.test", "http://VIDEO.test:80/v.flv", "video.test:80", true},
        {"127.0.0.1:8080", "http://127.0.0.1:8080/v.flv", "127.0.0.1:8080", true},
        {"127.0.0.1:8080", "/v.flv", "127.0.0.1:8080", true},
        // To a public host: followed without credentials.
        {"video.test", "http://cdn.test/v.flv", "cdn.test:80", false},
        {"video.test", "//cdn.test:8080/v.flv", "cdn.test:8080", false},
        {"video.test", "HTTP://198.51.100.7/v.flv", "198.51.100.7:80", false},
        {"127.0.0.1:8080", "http://cdn.test/v.flv", "cdn.test:80", false},
        // Loopback, private, link-local, unspecified, or unresolvable: refused.
        {"video.test", "http://127.0.0.3:8080/secret", nullptr, false},
        {"127.0.0.1:8080", "http://127.0.0.1:8081/v.flv", nullptr, false},
        {"127.0.0.1:8080", "http://localhost:8080/v.flv", nullptr, false},
        {"video.test", "http://intranet.test/", nullptr, false},
        {"video.test", "http://split.test/", nullptr, false},
        {"video.test", "http://169.254.169.254/latest/meta-data/", nullptr, false},
        {"video.test", "http://0.0.0.0:8080/", nullptr, false},
        {"video.test", "http://cdn.test@127.0.0.5/", nullptr, false},
        {"video.test", "http://unknown.test/", nullptr, false},
        {"video.test", "http:///v.flv", nullptr, false},
        // Another scheme: refused, even for the same host.
        {"video.test", "https://video.test/v.flv", nullptr, false},
        {"video.test", "ftp://cdn.test/v.flv", nullptr, false},
        {"video.test", "file:///etc/passwd", nullptr, false},
        {"video.test", "gopher://cdn.test:70/", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.browser_host) + " -> " + c.location);
        ReqPtr browser = request("/v.flv", c.browser_host);
        // Takes the browser's request, the current request of the chain and the Location value. It
        // returns the next request, or null when the redirect is refused.
        ReqPtr next(http_redirect_follow(browser.get(), browser.get(), c.location));
        if (c.to == nullptr) {
            EXPECT_EQ(next, nullptr) << http_worker_addr(next.get());
            continue;
        }
        ASSERT_NE(next, nullptr);
        EXPECT_EQ(http_worker_addr(next.get()), c.to);
        std::string text;
        http_hdr_build_request(next.get(), text);
        // Credentials are judged by whether the header name appears anywhere in the built request
        // text.
        EXPECT_EQ(text.find("Cookie") != std::string::npos, c.credentials) << text;
        EXPECT_EQ(text.find("Authorization") != std::string::npos, c.credentials) << text;
        EXPECT_NE(text.find("Range: bytes=0-9"), std::string::npos) << text;
    }

    // Credentials dropped on the way out do not come back within the chain.
    ReqPtr browser = request("/v.flv", "video.test");
    ReqPtr away(http_redirect_follow(browser.get(), browser.get(), "http://cdn.test/v.flv"));
    ASSERT_NE(away, nullptr);
    // The second hop starts from the cross-host request. Even though it returns to the browser's
    // own host, the built request shows no Cookie, so stripping holds for the rest of the chain.
    ReqPtr back(http_redirect_follow(browser.get(), away.get(), "http://video.test/v.flv"));
    ASSERT_NE(back, nullptr);
    std::string text;
    http_hdr_build_request(back.get(), text);
    EXPECT_EQ(text.find("Cookie"), std::string::npos) << text;
    // Clears the resolver seam so the test names do not carry over into later tests.
    http_redirect_set_resolver_seam(nullptr);
}

}  // namespace
