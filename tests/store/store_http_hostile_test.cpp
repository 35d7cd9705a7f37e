// The store against origins that misbehave on purpose: redirects meant to
// reach the user's other services or carry the user's cookies away, and
// ranged answers of another version of the file than the one the download
// began with. Whatever they do, the browser and the cache get the first
// answer's bytes and nothing else.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "../e2e/proxy/harness.h"
#include "store/store_ctrl.h"
#include "store_http/http_redirect.h"
#include "store_http/http_worker.h"
#include "store_http_harness.h"
#include "store_test_util.h"

using namespace store_http_test;
using store_test::LogCapture;
using tarvo_test::pattern_bytes;
using tarvo_test::read_file;
using tarvo_test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 16 << 20;
constexpr const char* kEtag = "\"v1-1000\"";
constexpr const char* kModified = "Sat, 12 Dec 2026 10:00:00 GMT";
constexpr const char* kCookie = "session=user-secret";

// The name the resolver seam gives a public-looking address; the connection
// itself reaches 127.0.0.1 through the system's resolver.
constexpr const char* kPublicName = "localhost";

int seam_resolve(const char* name, std::vector<std::string>& addrs, std::string& error) {
    if (std::string(name) == kPublicName) {
        addrs.push_back("198.51.100.7");
        return 0;
    }
    error = "unknown to the test";
    return -1;
}

// A 206 answer for bytes a-b of `body`, stating `total` and the validators.
std::string partial(const std::string& body, long long a, long long b, const std::string& total,
                    const char* etag = kEtag, const char* modified = kModified) {
    std::string head =
        "HTTP/1.1 206 Partial Content\r\nContent-Type: video/x-flv\r\n"
        "Content-Range: bytes " +
        std::to_string(a) + "-" + std::to_string(b) + "/" + total +
        "\r\nContent-Length: " + std::to_string(b - a + 1) + "\r\n";
    if (etag != nullptr) head += std::string("ETag: ") + etag + "\r\n";
    if (modified != nullptr) head += std::string("Last-Modified: ") + modified + "\r\n";
    return head + "Connection: close\r\n\r\n" +
           body.substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a + 1));
}

std::string redirect(const std::string& location) {
    return "HTTP/1.1 302 Found\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// A loopback HTTP server that records every request head and answers ranged
// requests with `ranged`(path, first, last); an unranged request gets the
// whole of `body` (with the validators), paced.
class Origin {
  public:
    using Ranged = std::function<std::string(const std::string& path, long long a, long long b)>;
    Origin(std::string body, Ranged ranged, const std::string& ip = "127.0.0.1")
        : body_(std::move(body)),
          ranged_(std::move(ranged)),
          server_([this](platform::TcpSocket& s) { serve(s); }, ip) {}
    int port() const { return server_.port(); }
    int accepted() const { return server_.accepted(); }
    std::vector<std::string> heads() {
        std::lock_guard<std::mutex> lock(mu_);
        return heads_;
    }
    int ranged() const { return nranged_.load(); }

  private:
    void serve(platform::TcpSocket& s) {
        std::string head, rest;
        if (!proxy_test::read_request(s, head, rest)) return;
        {
            std::lock_guard<std::mutex> lock(mu_);
            heads_.push_back(head);
        }
        std::string path = head.substr(head.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::string range = proxy_test::header_value(head, "Range");
        if (range.empty()) {
            s.send_all(std::string("HTTP/1.1 200 OK\r\nContent-Type: video/x-flv\r\n") +
                       "ETag: " + kEtag + "\r\nLast-Modified: " + kModified +
                       "\r\nContent-Length: " + std::to_string(body_.size()) +
                       "\r\nConnection: close\r\n\r\n");
            send_paced(s, body_);
            return;
        }
        long long a = 0, b = 0;
        std::sscanf(range.c_str(), "bytes=%lld-%lld", &a, &b);
        nranged_++;
        s.send_all(ranged_(path, a, b));
    }
    std::string body_;
    Ranged ranged_;
    std::mutex mu_;
    std::vector<std::string> heads_;
    std::atomic<int> nranged_{0};
    proxy_test::ScriptedServer server_;
};

bool carries_credentials(const std::string& head) {
    return head.find(kCookie) != std::string::npos ||
           !proxy_test::header_value(head, "Authorization").empty() ||
           !proxy_test::header_value(head, "Proxy-Authorization").empty();
}

// One misbehaving origin: its answer to a workers' ranged request of `path`
// (`self` is its own port), and what must be seen besides the right bytes.
struct Case {
    const char* name;
    std::function<std::string(int self, const std::string& path, long long a, long long b)> ranged;
    const char* logged;         // "" when nothing particular is logged
    bool via_cdn;               // the public host (on 127.0.0.1) is asked
    bool same_origin_redirect;  // a followed redirect within the origin keeps the cookie
};

struct HostileStoreFixture : ::testing::Test {
    TempDir dir;
    std::unique_ptr<LogCapture> log;
    std::string cache;
    int fds_before = 0;
    int next_id = 2700;

    const std::string body = pattern_bytes(kSize, 41);
    const std::string other = pattern_bytes(kSize, 42);  // another version, the same length
    const std::string secret = pattern_bytes(kSize, 43);
    const std::string len = std::to_string(kSize);

    // Another service on the user's machine, which no worker may reach.
    const std::string intranet_ip = other_loopback_ip();
    Origin intranet{
        secret,
        [this](const std::string&, long long a, long long b) { return partial(secret, a, b, len); },
        intranet_ip};
    // A public host (as the seam resolves it) serving the same version.
    Origin cdn{body, [this](const std::string&, long long a, long long b) {
                   return partial(body, a, b, len);
               }};

    void SetUp() override {
        cache = dir.file("cache");
        fs::create_directories(cache);
        log = std::make_unique<LogCapture>(dir.file("store.log"));
        http_redirect_set_resolver_seam(seam_resolve);
        fds_before = open_fds();
    }
    void TearDown() override {
        EXPECT_EQ(open_fds(), fds_before);
        http_redirect_set_resolver_seam(nullptr);
    }

    // A browser's download from an origin playing `c`, with the user's
    // cookie and credentials in its request.
    void run(const Case& c) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(next_id++);
        const std::size_t cdn_before = cdn.heads().size();
        const int intranet_before = intranet.accepted();
        const int logged_before = *c.logged != '\0' ? log->count(c.logged) : 0;
        std::atomic<int> self{0};
        Origin origin(body, [&](const std::string& path, long long a, long long b) {
            return c.ranged(self.load(), path, a, b);
        });
        self = origin.port();
        {
            Store store(cache);
            BrowserOptions o;
            o.port = origin.port();
            o.path = "/video.bin";
            o.id = id;
            o.template_lines = {std::string("Cookie: ") + kCookie,
                                "Authorization: Basic dXNlcjpwYXNz"};
            Browser b(store, o);
            b.start();
            ASSERT_TRUE(b.wait_done(120));
            EXPECT_TRUE(b.body() == body) << "the browser got bytes of another answer";
            ASSERT_TRUE(tarvo_test::wait_until(
                [&] { return store_ctrl_entries(store.base()) == 0; }, std::chrono::seconds(60)));
        }
        EXPECT_GE(origin.ranged(), 1) << "no worker asked for a range";
        EXPECT_TRUE(read_file(cache_path(cache, id)) == body) << "the cache holds another answer";
        EXPECT_EQ(intranet.accepted(), intranet_before) << "a worker reached the other host";
        auto cdn_heads = cdn.heads();
        if (c.via_cdn) {
            EXPECT_GE(cdn_heads.size(), cdn_before + 1);
        } else {
            EXPECT_EQ(cdn_heads.size(), cdn_before) << "a worker reached the other port";
        }
        for (std::size_t i = cdn_before; i < cdn_heads.size(); i++)
            EXPECT_FALSE(carries_credentials(cdn_heads[i])) << cdn_heads[i];
        int tls = 0, moved_with_cookie = 0;
        for (const auto& h : origin.heads()) {
            if (h.find("GET /tls.bin") == 0) tls++;
            if (h.find("GET /moved.bin") == 0 && h.find(kCookie) != std::string::npos)
                moved_with_cookie++;
        }
        EXPECT_EQ(tls, 0) << "a worker followed a redirect to another scheme";
        if (c.same_origin_redirect) {
            EXPECT_GE(moved_with_cookie, 1);
        }
        if (*c.logged != '\0') {
            EXPECT_GT(log->count(c.logged), logged_before) << log->text();
        }
    }
};

// Workers follow a redirect within the origin, or to a public host without
// the user's credentials; never to another scheme, nor to a loopback or
// private address of another host or port. The refused range goes back to the
// planner and the first connection delivers the file.
TEST_F(HostileStoreFixture, RedirectsNeverTakeWorkersOrCredentialsElsewhere) {
    const std::string to_intranet =
        "http://" + intranet_ip + ":" + std::to_string(intranet.port()) + "/secret.bin";
    const std::string to_cdn =
        std::string("http://") + kPublicName + ":" + std::to_string(cdn.port()) + "/cdn.bin";
    const Case cases[] = {
        {"redirect to another loopback host",
         [&](int, const std::string&, long long, long long) { return redirect(to_intranet); },
         "not the browser's host", false, false},
        {"redirect to the origin's address on another port",
         [&](int, const std::string&, long long, long long) {
             return redirect("http://127.0.0.1:" + std::to_string(cdn.port()) + "/x.bin");
         },
         "not the browser's host", false, false},
        {"redirect to a public host",
         [&](int, const std::string&, long long, long long) { return redirect(to_cdn); }, "", true,
         false},
        {"redirect to another scheme",
         [&](int self, const std::string& path, long long a, long long b) {
             if (path == "/tls.bin") return partial(other, a, b, len);
             return redirect("https://127.0.0.1:" + std::to_string(self) + "/tls.bin");
         },
         "another scheme refused", false, false},
        {"redirect within the origin",
         [&](int, const std::string& path, long long a, long long b) {
             if (path == "/moved.bin") return partial(body, a, b, len);
             return redirect("/moved.bin");
         },
         "", false, true},
    };
    for (const auto& c : cases) run(c);
}

// Ranged answers of another version of the file (or with numbers that fit no
// version) end their worker before a byte of them is written: the browser and
// the cache get the first answer's bytes, over the first connection alone.
TEST_F(HostileStoreFixture, AnotherVersionNeverMixesIntoTheDownload) {
    const std::string longer = std::to_string(kSize + 1);
    const Case cases[] = {
        {"another ETag",
         [&](int, const std::string&, long long a, long long b) {
             return partial(other, a, b, len, "\"v2-2000\"");
         },
         "ETag(\"v2-2000\")", false, false},
        {"no ETag",
         [&](int, const std::string&, long long a, long long b) {
             return partial(other, a, b, len, nullptr);
         },
         "ETag(none)", false, false},
        {"another Last-Modified",
         [&](int, const std::string&, long long a, long long b) {
             return partial(other, a, b, len, kEtag, "Sun, 13 Dec 2026 10:00:00 GMT");
         },
         "Last-Modified(Sun", false, false},
        {"another total length",
         [&](int, const std::string&, long long a, long long b) {
             return partial(other, a, b, longer);
         },
         "total length", false, false},
        {"a total beyond 64 bits",
         [&](int, const std::string&, long long a, long long b) {
             return partial(other, a, b, "99999999999999999999999");
         },
         "total length", false, false},
        {"a range beyond 64 bits",
         [&](int, const std::string&, long long a, long long b) {
             std::string answer = partial(other, a, b, len);
             std::string shown = "bytes " + std::to_string(a) + "-" + std::to_string(b);
             return answer.replace(
                 answer.find(shown), shown.size(),
                 "bytes " + std::to_string(a) + "-" + std::to_string(b) + "00000000000000000000");
         },
         "number too long", false, false},
    };
    for (const auto& c : cases) run(c);
}

}  // namespace
