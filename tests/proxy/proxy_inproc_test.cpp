// The proxy in-process: relay, intake, upstream and acceleration.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/socket.h"
#include "proxy/dns_cache.h"
#include "proxy_inproc.h"

using namespace proxy_inproc;
namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ relay

TEST_F(ProxyTest, CurlGetsIdenticalBodiesFromNginx) {
    // Two sizes go through the proxy from nginx. Matching g_world's stored copies shows that the
    // relay neither drops nor changes bytes, whether the body is small or large.
    auto small = curl(proxy_port(), {nginx_url("/small.html")});
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.output, g_world->small);
    auto medium = curl(proxy_port(), {nginx_url("/medium.bin")});
    EXPECT_EQ(medium.status, 0);
    // EXPECT_TRUE is used instead of EXPECT_EQ so that a mismatch prints only the size and not the
    // whole binary body.
    EXPECT_TRUE(medium.output == g_world->medium) << "size " << medium.output.size();
}

// The browser asks for keep-alive in both fields. The proxy must answer close in both, and must
// forward a request that says close, drops the hop-by-hop Proxy-Connection field and carries the
// proxy's own via field.
TEST_F(ProxyTest, ResponseHeaderIsMarkedCloseAndRequestCarriesVia) {
    std::string seen;
    ScriptedServer server(answer_ok(seen));
    auto r = raw_get("http://127.0.0.1:" + std::to_string(server.port()) + "/a?b=c",
                     "Proxy-Connection: keep-alive\r\nConnection: keep-alive\r\n");
    EXPECT_EQ(header_value(r, "Connection"), "close");
    EXPECT_EQ(header_value(r, "Proxy-Connection"), "close");
    EXPECT_EQ(body_of(r), "ok");
    // rfind with position 0 returns 0 only when seen starts with this line. That shows the
    // absolute URL was turned into a path, with its query kept.
    EXPECT_EQ(seen.rfind("GET /a?b=c HTTP/1.1\r\n", 0), 0u) << seen;
    EXPECT_EQ(header_value(seen, "Connection"), "close");
    EXPECT_EQ(header_value(seen, "Proxy-Connection"), "") << "a hop-by-hop field stays here";
    EXPECT_EQ(header_value(seen, "x-via-tarvospeed"), aio_proxy_via());
}

TEST_F(ProxyTest, PostBodyReachesServerUnchanged) {
    std::mutex received_mu;  // the server thread writes it, curl's exit does not order that
    std::string received;
    ScriptedServer echo([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!read_request(s, head, body)) return;
        std::lock_guard<std::mutex> lock(received_mu);
        received = body;
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
    });
    // 300 KiB plus 3 bytes gives an odd length, so any byte lost or repeated near the end shows up
    // in the printed size.
    std::string payload = pattern_bytes(300 * 1024 + 3, 9);
    write_file(g_world->dir.path() / "post.bin", payload);
    // "Expect:" with no value stops curl from sending Expect: 100-continue. The body then follows
    // the header at once instead of waiting for an interim reply.
    auto r = curl(proxy_port(),
                  {"--data-binary", "@" + (g_world->dir.path() / "post.bin").string(), "-H",
                   "Expect:", "http://127.0.0.1:" + std::to_string(echo.port()) + "/post"});
    EXPECT_EQ(r.status, 0);
    {
        // The lock is taken again so that this read of received is ordered after the server
        // thread's write.
        std::lock_guard<std::mutex> lock(received_mu);
        EXPECT_TRUE(received == payload) << received.size();
    }
    EXPECT_TRUE(r.output == payload) << r.output.size();

    // A POST with a zero length goes straight to the response.
    auto empty = curl(proxy_port(), {"-X", "POST", "-H", "Content-Length: 0",
                                     "http://127.0.0.1:" + std::to_string(echo.port()) + "/e"});
    // With Content-Length 0 the echo handler reads an empty body and answers with length 0, so
    // curl gets an empty body.
    EXPECT_EQ(empty.status, 0);
    EXPECT_EQ(empty.output, "");
}

TEST_F(ProxyTest, ChunkedResponseReachesBrowserStillChunked) {
    const std::string chunked =
        "5\r\nhello\r\n1a;ext=1\r\nabcdefghijklmnopqrstuvwxyz\r\n"
        "0\r\nX-Trailer: yes\r\n\r\n";
    ScriptedServer server([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!read_request(s, head, body)) return;
        s.send_all("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        // "5\r\nhello\r\n" is 10 bytes, so the first 9 bytes stop between the CR and the LF after
        // the first chunk's data. The proxy has to follow chunk framing across two reads, 50 ms
        // apart.
        s.send_all(chunked.substr(0, 9));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        s.send_all(chunked.substr(9));
        std::string rest;
        s.recv_until_close(rest, 5000);  // keeps the connection: the framing must end it
    });
    bool closed = false;
    // closed tells whether the proxy ended the connection within 5000 ms. The server never closes,
    // so only the proxy's own reading of the framing can end it.
    auto r = raw_get("http://127.0.0.1:" + std::to_string(server.port()) + "/c", "", &closed, 5000);
    EXPECT_TRUE(closed) << "the end of the chunked body ends the connection";
    EXPECT_EQ(header_value(r, "Transfer-Encoding"), "chunked");
    // The body arrives byte for byte, with the ";ext=1" chunk extension and the X-Trailer trailer
    // still in it: the chunks are passed on, not decoded and encoded again.
    EXPECT_EQ(body_of(r), chunked);

    // nginx turns a reply without length into chunks; curl decodes them.
    auto c = curl(proxy_port(), {"-D", "-", nginx_url("/chunked/x")});
    EXPECT_EQ(c.status, 0);
    // "-D -" puts the response header in curl's output, so both the header and the body can be
    // checked from one string.
    EXPECT_NE(c.output.find("Transfer-Encoding: chunked"), std::string::npos) << head_of(c.output);
    EXPECT_TRUE(body_of(c.output) == pattern_bytes(300000, 77)) << body_of(c.output).size();
}

TEST_F(ProxyTest, BodyWithoutLengthIsReadUntilClose) {
    // This server sends a body with no length and no chunks, so the proxy can only find the end
    // when the server closes.
    auto r = curl(proxy_port(),
                  {"http://127.0.0.1:" + std::to_string(g_world->close_delimited->port()) + "/u"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.output == pattern_bytes(300000, 77)) << r.output.size();
}

TEST_F(ProxyTest, InterimContinueIsFollowedOnlyByTheFinalHeader) {
    ScriptedServer server([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!read_request(s, head, body)) return;
        s.send_all("HTTP/1.1 100 Continue\r\n\r\n");
        // The 30 ms pause makes the final header likely to arrive in a read of its own, after the
        // interim one.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfinal");
    });
    auto r = raw_get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r;
    // The interim 100 Continue reply must not reach the browser; only the final status line and
    // its body do.
    EXPECT_EQ(r.find("100 Continue"), std::string::npos);
    EXPECT_EQ(body_of(r), "final");
}

// ------------------------------------------------------------ intake

TEST_F(ProxyTest, LoopIsDetectedInAnyCaseAndOtherIdentitiesPass) {
    std::string seen;
    ScriptedServer server(answer_ok(seen));
    std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::string mine = aio_proxy_via();
    std::string upper = mine;
    // An upper-case copy of the proxy's own via value. The loop check has to ignore case in the
    // value as well as in the field name.
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Two values times two field names gives four requests, and each one must get the loop reply.
    for (const std::string& via : {mine, upper}) {
        for (const char* name : {"x-via-tarvospeed", "X-Via-TarvoSpeed"}) {
            auto r = raw_get(url, std::string(name) + ": " + via + "\r\n");
            EXPECT_EQ(r, PROXY_REPLY_LOOP) << name << ": " << via;
        }
    }
    // accepted() counts connections the server took. Zero shows that the loop reply comes before
    // any upstream connect.
    EXPECT_EQ(server.accepted(), 0) << "a looping request never reaches a server";

    // A different identity, with the field name in yet another case, is not a loop. It is
    // forwarded as it came.
    auto r = raw_get(url, "X-Via-Tarvospeed: tarvospeed-1\r\n");
    EXPECT_EQ(body_of(r), "ok");
    EXPECT_EQ(header_value(seen, "x-via-tarvospeed"), "tarvospeed-1");
}

TEST_F(ProxyTest, MalformedRequestsCloseWithoutHarmingOthers) {
    // A slow download runs while the bad requests arrive.
    std::string slow_body;
    // At 2 MB/s the medium download is still running on its own thread while the bad requests are
    // handled, so any harm to other connections would show in its body.
    std::thread slow([&] {
        auto r = curl(proxy_port(), {"--limit-rate", "2M", nginx_url("/medium.bin")});
        slow_body = r.output;
    });
    std::string line100k(100 * 1024, 'a');
    std::string many_lines;
    for (int i = 0; i < 2000; ++i) many_lines += "X-H" + std::to_string(i) + ": v\r\n";
    std::string noise = pattern_bytes(4096, 3);
    // The cases are binary noise, a 100 KiB request line, 2000 header lines, a relative URL with
    // no Host, and a Content-Length that is not a number.
    const std::string cases[] = {
        noise + "\r\n\r\n",
        "GET http://127.0.0.1/" + line100k + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
        "GET http://127.0.0.1/ HTTP/1.1\r\nHost: 127.0.0.1\r\n" + many_lines + "\r\n",
        "GET /relative HTTP/1.1\r\nUser-Agent: t\r\n\r\n",
        "POST http://127.0.0.1:" + std::to_string(nginx_port()) +
            "/ HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: abc\r\n\r\nxyz",
    };
    for (const auto& req : cases) {
        bool closed = false;
        auto r = raw_exchange(proxy_port(), req, &closed, 10000);
        EXPECT_TRUE(closed) << req.substr(0, 60);
        // Any reply other than a 200 is allowed. npos from rfind at 0 means r does not start with
        // "HTTP/1.1 200".
        EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), std::string::npos) << req.substr(0, 60);
    }
    slow.join();
    EXPECT_TRUE(slow_body == g_world->medium) << slow_body.size();
    // The proxy still serves.
    EXPECT_EQ(curl(proxy_port(), {nginx_url("/small.html")}).output, g_world->small);
}

TEST_F(ProxyTest, SilentBrowserIsDroppedAfterTheReadWriteTimeout) {
    // The connect timeout stays at its default and the read/write timeout is cut to 1 second, so a
    // silent browser is dropped quickly.
    use_settings(AIO_PROXY_CONN_TIMEOUT, 1, nullptr);
    platform::TcpSocket s;
    ASSERT_EQ(s.connect("127.0.0.1", proxy_port()), 0);
    std::string out;
    auto start = std::chrono::steady_clock::now();
    // A return of 1 is taken as the proxy closing. The 8 second bound leaves room above the 1
    // second timeout and below the 10 second wait.
    EXPECT_EQ(s.recv_until_close(out, 10000), 1) << "closed by the proxy";
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    EXPECT_EQ(out, "");
}

TEST_F(ProxyTest, ServerSilentAfterTheRequestGetsTheResponseTimeout) {
    use_settings(AIO_PROXY_CONN_TIMEOUT, 1, nullptr);
    // The server reads and never answers, so the proxy's 1 second read/write timeout must end the
    // wait well before the server's own 8000 ms read does.
    ScriptedServer server([&](platform::TcpSocket& s) {
        std::string rest;
        s.recv_until_close(rest, 8000);
    });
    auto r = raw_get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(r, PROXY_REPLY_RESPOND_TIMEOUT);
}

// ------------------------------------------------------------ upstream

TEST_F(ProxyTest, NameThatDoesNotResolveGetsTheDnsReply) {
    auto r = raw_exchange(proxy_port(),
                          "GET http://nowhere.test/ HTTP/1.1\r\nHost: nowhere.test\r\n\r\n");
    EXPECT_EQ(r, PROXY_REPLY_DNS_ERROR);
    // Failures are not cached: the next request asks again.
    raw_exchange(proxy_port(), "GET http://nowhere.test/ HTTP/1.1\r\nHost: nowhere.test\r\n\r\n");
    // lookups counts queries the resolver got for the name. A count of 2 shows that the failed
    // answer was not kept.
    EXPECT_EQ(lookups("nowhere.test"), 2);
}

TEST_F(ProxyTest, RefusedConnectGetsTheConnectErrorReply) {
    add_name("refused.test", {"127.0.0.1"});
    // The name resolves to loopback, but the port comes from free_loopback_port, so the connect is
    // expected to be refused.
    int closed_port = platform::free_loopback_port();
    std::string host = "refused.test:" + std::to_string(closed_port);
    auto r = raw_exchange(proxy_port(),
                          "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r, PROXY_REPLY_CONNECT_ERROR);
}

TEST_F(ProxyTest, SecondAddressIsTriedWhenTheFirstRefuses) {
    // Nothing listens on 127.0.0.2 at nginx's port; nginx answers on 127.0.0.1.
    add_name("two.test", {"127.0.0.2", "127.0.0.1", "127.0.0.3"});
    auto r = raw_get("http://two.test:" + std::to_string(nginx_port()) + "/small.html");
    EXPECT_EQ(r.rfind("HTTP/1.1 200", 0), 0u) << r;
    EXPECT_EQ(body_of(r), g_world->small);
}

TEST_F(ProxyTest, TenConnectionsForOneHostShareOneLookup) {
    add_name("ten.test", {"127.0.0.1"});
    {
        // While g_hold names this host, the test resolver stalls its lookup under g_dns_mu until
        // g_release is set.
        std::lock_guard<std::mutex> lock(g_dns_mu);
        g_hold = "ten.test";
        g_release = false;
    }
    std::string host = "ten.test:" + std::to_string(nginx_port());
    std::vector<platform::TcpSocket> clients(10);
    for (auto& c : clients) {
        ASSERT_EQ(c.connect("127.0.0.1", proxy_port()), 0);
        c.send_all("GET http://" + host + "/small.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    }
    // Wait until the one lookup is under way, give the others time to queue.
    tarvo_test::wait_until([] { return lookups("ten.test") != 0; }, std::chrono::seconds(2));
    // The extra 300 ms gives the other nine requests time to queue behind the one lookup that is
    // already held.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    {
        std::lock_guard<std::mutex> lock(g_dns_mu);
        g_release = true;
        g_hold.clear();
    }
    // Waking all waiters after the mutex is released lets the held lookup go on and answer every
    // queued request.
    g_dns_cv.notify_all();
    for (auto& c : clients) {
        std::string out;
        c.recv_until_close(out, 10000);
        EXPECT_EQ(body_of(out), g_world->small);
    }
    // Ten connections and one lookup: the nine later requests took the first request's answer
    // instead of asking again.
    EXPECT_EQ(lookups("ten.test"), 1);
}

TEST_F(ProxyTest, CachedAnswerServesFor299SecondsNot300) {
    add_name("cache.test", {"127.0.0.1"});
    std::string url = "http://cache.test:" + std::to_string(nginx_port()) + "/small.html";
    // g_dns_now takes the place of the cache's clock. Moving 100000 seconds ahead puts any answer
    // from an earlier test well past its life.
    time_t t0 = time(nullptr) + 100000;  // far from any earlier answer
    g_dns_now = t0;
    EXPECT_EQ(body_of(raw_get(url)), g_world->small);
    EXPECT_EQ(lookups("cache.test"), 1);
    g_dns_now = t0 + 299;
    EXPECT_EQ(body_of(raw_get(url)), g_world->small);
    // At t0 + 299 the entry is still used, and at t0 + 300 it is not. So an answer lives while
    // fewer than 300 seconds have passed.
    EXPECT_EQ(lookups("cache.test"), 1) << "299 seconds later: answered from the cache";
    g_dns_now = t0 + 300;
    EXPECT_EQ(body_of(raw_get(url)), g_world->small);
    EXPECT_EQ(lookups("cache.test"), 2) << "300 seconds later: asked again";
    g_dns_now = 0;
}

TEST_F(ProxyTest, ServerClosingBeforeAnsweringIsRetriedThreeTimes) {
    ScriptedServer server([&](platform::TcpSocket& s) {
        std::string head, body;
        // The request is read and the connection is closed with no reply, which is the case the
        // proxy retries.
        read_request(s, head, body);
    });
    auto r = raw_get("http://127.0.0.1:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(r, PROXY_REPLY_RESPOND_ERROR);
    // Four accepts are the first attempt plus three resends, after which the respond-error reply
    // is sent.
    EXPECT_EQ(server.accepted(), 4) << "the first attempt and three resends";

    // A server that fails twice and then answers is reached on the third try.
    std::atomic<int> n{0};
    ScriptedServer flaky([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!read_request(s, head, body)) return;
        // n counts requests read. Attempts 1 and 2 close silently and attempt 3 answers, so it
        // succeeds within the retry limit.
        if (++n < 3) return;
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate");
    });
    auto ok = raw_get("http://127.0.0.1:" + std::to_string(flaky.port()) + "/");
    EXPECT_EQ(body_of(ok), "late");
}

TEST_F(ProxyTest, ConnectTunnelCarriesBytesBothWaysUntilClose) {
    std::atomic<bool> server_saw_close{false};
    ScriptedServer echo([&](platform::TcpSocket& s) {
        // The server speaks first, so the tunnel must pass server bytes on without waiting for the
        // browser to send.
        s.send_all("greeting");
        for (;;) {
            std::string in;
            long n = s.recv_some(in, 5000);
            if (n <= 0) break;
            s.send_all(in);
        }
        server_saw_close = true;
    });
    platform::TcpSocket c;
    ASSERT_EQ(c.connect("127.0.0.1", proxy_port()), 0);
    std::string target = "127.0.0.1:" + std::to_string(echo.port());
    c.send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");
    std::string got;
    // The tunnel reply followed directly by "greeting". Equality shows nothing else was written
    // between them.
    std::string expect_start = std::string(PROXY_REPLY_TUNNEL_OK) + "greeting";
    ASSERT_EQ(c.recv_until(got, expect_start, 5000), 1) << got;
    EXPECT_EQ(got, expect_start);
    std::string big = pattern_bytes(1 << 20, 11);
    // 1 MiB is written on a second thread while this one reads the echo. Writing it all before
    // reading could fill the buffers in both directions and stall.
    std::thread writer([&] { c.send_all(big); });
    std::string echoed;
    while (echoed.size() < big.size() && c.recv_some(echoed, 5000) > 0) {
    }
    writer.join();
    EXPECT_TRUE(echoed == big) << echoed.size();
    // Closing the browser end must reach the server through the tunnel, and the echo loop ends
    // when its recv returns 0 or less.
    c.close();
    EXPECT_TRUE(
        tarvo_test::wait_until([&] { return server_saw_close.load(); }, std::chrono::seconds(3)));
}

TEST_F(ProxyTest, AcceleratedResponseIsLeftToTheHook) {
    int before = g_accelerated;
    auto r = raw_get(nginx_url("/accelerate/v.flv"));
    // The hook's reply is the whole response: no header or body from nginx comes before it or
    // after it.
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\naccelerated")
        << "nothing of the server's response is written by the proxy";
    // g_accelerated counts responses the hook took, so the first request adds one.
    EXPECT_EQ(g_accelerated, before + 1);
    // A response the hook declines is relayed as usual.
    auto missing = raw_get(nginx_url("/accelerate/none.flv"));
    // For a file nginx does not have, the hook declines, the 404 is relayed, and the count stays
    // the same.
    EXPECT_EQ(missing.rfind("HTTP/1.1 404", 0), 0u) << missing;
    EXPECT_EQ(g_accelerated, before + 1);
}

TEST_F(ProxyTest, ServerThatNeverAcceptsGetsTheConnectTimeoutReply) {
    // A listener that never accepts, its queue filled: further connects hang.
    platform::TcpListener full;
    // A backlog of 0 and no accept calls. Up to eight connects fill the queue until one fails
    // within 200 ms.
    ASSERT_EQ(full.listen("127.0.0.1", 0, 0), 0);
    std::vector<platform::TcpSocket> fillers;
    for (int i = 0; i < 8; ++i) {
        platform::TcpSocket s;
        if (s.connect("127.0.0.1", full.port(), 200) != 0) break;
        fillers.push_back(std::move(s));
    }
    platform::TcpSocket probe;
    // If a probe still connects, the connect timeout cannot be caused here, so the test is
    // skipped.
    if (probe.connect("127.0.0.1", full.port(), 300) == 0)
        GTEST_SKIP() << "this system completes connects beyond the listen queue";
    // The connect timeout is cut to 1 second and the read/write timeout stays at its default, so
    // only the hanging connect can end the exchange.
    use_settings(1, AIO_PROXY_RW_TIMEOUT, nullptr);
    add_name("slow.test", {"127.0.0.1"});
    std::string host = "slow.test:" + std::to_string(full.port());
    auto r = raw_exchange(proxy_port(),
                          "GET http://" + host + "/ HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r, PROXY_REPLY_CONNECT_TIMEOUT);
}

TEST_F(ProxyTest, ListenerSurvivesIdlePeriods) {
    // The proxy gets no requests for 3.5 seconds, and a fetch must still succeed afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(curl(proxy_port(), {nginx_url("/small.html")}).output, g_world->small);
}

TEST_F(ProxyTest, TimesAreRefusedWhileTheProxyThreadRuns) {
    AIO_PROXY_TIMES times = aio_proxy_times(g_world->proxy);
    EXPECT_EQ(times.rw_timeout, AIO_PROXY_RW_TIMEOUT);
    times.rw_timeout = 1;
    // Changing the times while the proxy thread runs returns -1, and the value read back shows
    // nothing changed.
    EXPECT_EQ(aio_proxy_set_times(g_world->proxy, times), -1);
    EXPECT_EQ(aio_proxy_times(g_world->proxy).rw_timeout, AIO_PROXY_RW_TIMEOUT);
    EXPECT_EQ(aio_proxy_listen_port(g_world->proxy), proxy_port());
}

TEST_F(ProxyTest, OnlyTheFirstFiveAddressesAreTried) {
    // Five addresses that refuse, then the one that would answer.
    add_name("eight.test", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5", "127.0.0.6",
                            "127.0.0.1", "127.0.0.7", "127.0.0.8"});
    std::string host = "eight.test:" + std::to_string(nginx_port());
    auto r = raw_exchange(
        proxy_port(), "GET http://" + host + "/small.html HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
    EXPECT_EQ(r, PROXY_REPLY_CONNECT_ERROR);
}

// Descriptors open in this process: the proxy's sockets among them.
std::size_t open_descriptors() {
    std::size_t n = 0;
    // This counts entries in /proc/self/fd. The iterator's own open directory adds one to every
    // count, so comparisons between calls still hold.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

TEST_F(ProxyTest, BrowserLeavingMidBodyEndsBothSides) {
    // The browser stops reading, so the proxy holds back the server; then
    // the browser leaves. Both sides end and the proxy goes on serving.
    // The server offers far more than the buffers hold and notes when the
    // proxy lets go of its connection.
    std::atomic<int> server_ended{0};
    ScriptedServer server([&](platform::TcpSocket& s) {
        std::string head, body;
        if (!read_request(s, head, body)) return;
        // It announces 1 GiB, so the response can never end by its length while the test runs.
        s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 1073741824\r\n\r\n");
        const std::string piece(65536, 'b');
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            // Sends that do not wait keep pushing data while the proxy holds back. A readable
            // socket whose recv returns 0 or less means the proxy closed this connection.
            platform::sock_send_nowait(s.fd(), piece.data(), piece.size());
            if (platform::fd_wait(s.fd(), platform::WAIT_READ, 50) > 0) {
                char c;
                if (platform::sock_recv(s.fd(), &c, 1) <= 0) {
                    server_ended++;
                    return;
                }
            }
        }
    });
    // One exchange first: the DNS service opens its channel's far end on the
    // first lookup, and that descriptor stays.
    ASSERT_EQ(curl(proxy_port(), {nginx_url("/small.html")}).output, g_world->small);
    // This is counted after the warm-up exchange, so the DNS channel's descriptor is already in
    // the baseline.
    const std::size_t fds_before = open_descriptors();
    std::string host = "127.0.0.1:" + std::to_string(server.port());
    for (int i = 0; i < 5; ++i) {
        platform::TcpSocket c;
        ASSERT_EQ(c.connect("127.0.0.1", proxy_port()), 0);
        c.send_all("GET http://" + host + "/big HTTP/1.1\r\nHost: " + host + "\r\n\r\n");
        std::string some;
        c.recv_some(some, 5000);
        EXPECT_EQ(some.rfind("HTTP/1.1 200", 0), 0u) << some.substr(0, 40);
        // The pauses grow from 0 to 400 ms, so each browser leaves with a different amount of data
        // held in the buffers.
        std::this_thread::sleep_for(std::chrono::milliseconds(100 * i));
        c.close();
    }
    // The server side: the proxy closed each of its five connections.
    EXPECT_TRUE(
        tarvo_test::wait_until([&] { return server_ended.load() == 5; }, std::chrono::seconds(20)))
        << server_ended.load() << " of 5 server connections ended";
    // The browser side: once the server's handlers returned, no descriptor of
    // the five exchanges is left open, so the proxy closed the browser
    // sockets too.
    EXPECT_TRUE(tarvo_test::wait_until([&] { return open_descriptors() <= fds_before; },
                                       std::chrono::seconds(20)))
        << open_descriptors() << " descriptors open, " << fds_before << " before";
    // One more ordinary fetch shows the proxy still serves after the five abandoned exchanges.
    EXPECT_EQ(curl(proxy_port(), {nginx_url("/small.html")}).output, g_world->small);
}

}  // namespace
