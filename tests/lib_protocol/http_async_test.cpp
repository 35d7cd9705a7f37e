// Asynchronous header and body readers on a real event loop over a socket
// pair: deliveries as read, statuses of every ending, and the stream's own
// callbacks taking over and coming back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acl_aio.h"
#include "http_chat_async.h"
#include "http_test_util.h"
#include "platform/socket.h"

namespace {

// A loop with one async stream; the test plays the peer on the other end.
class AsyncWire {
  public:
    // The socket pair gives the loop one end as an async stream and leaves the other as a plain
    // descriptor that the test writes to and closes, playing the peer.
    AsyncWire() {
        aio_ = acl_aio_create_ex(0, 0, 0, 10000);
        int fds[2];
        EXPECT_EQ(platform::sock_pair(fds), 0);
        peer_ = fds[1];
        ACL_VSTREAM* vs = acl_vstream_fdopen(fds[0], 0, 8192, 0, ACL_VSTREAM_TYPE_SOCK);
        // The close handle goes on the plain stream before the loop gets it, and it is the only
        // thing that sets closed_, so tests can wait for the loop to have really closed the
        // stream.
        acl_vstream_add_close_handle(vs, on_stream_close, this);
        astream_ = acl_aio_open(aio_, vs);
    }
    // When no test closed the stream, the destructor asks the loop to close it and runs passes
    // until the close handle has fired; the peer end and the loop are released only after that.
    ~AsyncWire() {
        if (!closed_) {
            acl_aio_iocp_close(astream_);
            run_until([this] { return closed_; });
        }
        close_peer();
        acl_aio_free(aio_);
    }

    ACL_ASTREAM* astream() { return astream_; }
    bool closed() const { return closed_; }

    // Writes until every byte is out, since one send may take only part; a send returning zero or
    // less fails the test and leaves send early, as ASSERT in a void function returns.
    void send(const std::string& data) {
        size_t off = 0;
        while (off < data.size()) {
            long n = platform::sock_send(peer_, data.data() + off, data.size() - off);
            ASSERT_GT(n, 0);
            off += static_cast<size_t>(n);
        }
    }
    // Setting peer_ to -1 makes a second call do nothing, such as the destructor's after a test's
    // own.
    void close_peer() {
        if (peer_ >= 0) platform::sock_close(peer_);
        peer_ = -1;
    }

    // From now on the loop's clock moves only with advance(): time-outs come
    // without real seconds.
    void use_fake_clock() {
        // Points the loop's event engine at fake_clock from 9000 on, so time passes only by
        // advance; a one-second time-out set after this call is overdue once advance(2) has run.
        now_ = 9000;
        acl_event_set_clock_seam(acl_aio_event(aio_), fake_clock);
    }
    void advance(int seconds) { now_ += seconds; }

    // Runs loop passes until `done` holds (at most a few seconds).
    template <typename Done>
    bool run_until(Done done, int passes = 400) {
        // Makes one acl_aio_loop call per pass and checks done before each; done is read again at
        // the end so the result is true even when the last allowed pass made it hold.
        for (int i = 0; i < passes && !done(); i++) acl_aio_loop(aio_);
        return done();
    }

  private:
    // Static because the clock seam takes a plain function with no context; every AsyncWire shares
    // this one value, and advance changes it for all of them.
    static inline time_t now_ = 0;
    static time_t fake_clock() { return now_; }

    // context is the AsyncWire registered in the constructor.
    static void on_stream_close(ACL_VSTREAM*, void* context) {
        static_cast<AsyncWire*>(context)->closed_ = true;
    }

    ACL_AIO* aio_ = nullptr;
    ACL_ASTREAM* astream_ = nullptr;
    int peer_ = -1;
    bool closed_ = false;
};

// A response read the way the proxy reads one: header, parse, then body.
struct ResponseFlow {
    ACL_ASTREAM* astream = nullptr;
    HTTP_HDR_RES* res = http_hdr_res_new();
    HTTP_RES* reader = nullptr;
    // Stays -1 until on_header has run, so tests can tell a header that never ended from one that
    // ended with an error.
    int hdr_status = -1;
    std::vector<Delivery> got;
    bool done = false;
    int stop_after = -1;  // deliveries after which the body callback returns -1

    // The reader is made from res, so it is freed first; it is still null when the header read
    // failed or never started.
    ~ResponseFlow() {
        http_res_free(reader);
        http_hdr_res_free(res);
    }

    // Ends the flow with -1 on a failed header read or a header that does not parse, after which
    // the tests expect the stream to close. Otherwise it builds the body reader from the parsed
    // header and starts the async body read on the same stream with a five-second time-out.
    static int on_header(int status, void* arg) {
        auto* flow = static_cast<ResponseFlow*>(arg);
        flow->hdr_status = status;
        if (status != HTTP_CHAT_OK || http_hdr_res_parse(flow->res) < 0) {
            flow->done = true;
            return -1;
        }
        flow->reader = http_res_new(flow->res);
        http_res_body_get_async(flow->reader, flow->astream, on_body, flow, 5);
        return 0;
    }

    // Progress deliveries record their bytes, and the final one records dlen as decimal text. With
    // HTTP_CHAT_OK that is the whole body length with chunk framing counted, e.g. 3+5+2+3+2 = 15
    // in ChunkedBodyDeliveredAsRead. Errors in these tests record 0.
    static int on_body(int status, char* data, int dlen, void* arg) {
        auto* flow = static_cast<ResponseFlow*>(arg);
        bool progress = status == HTTP_CHAT_DATA || status == HTTP_CHAT_CHUNK_HDR ||
                        status == HTTP_CHAT_CHUNK_TRAILER;
        flow->got.push_back({status, progress ? std::string(data, static_cast<size_t>(dlen))
                                              : std::to_string(dlen)});
        if (!progress) flow->done = true;
        // Checked after recording, so with stop_after = 2 the second delivery is kept and answered
        // with -1, which ends the body read.
        if (flow->stop_after >= 0 && static_cast<int>(flow->got.size()) >= flow->stop_after) {
            flow->done = true;
            return -1;
        }
        return 0;
    }

    // Starts the header read on the wire's stream; its result reaches on_header, which chains the
    // body read.
    void start(AsyncWire& wire, int timeout = 5) {
        astream = wire.astream();
        http_hdr_res_get_async(res, astream, on_header, this, timeout);
    }

    // Puts `text` on the wire (then the peer's close when asked), starts
    // reading and runs the loop until the flow is done; false when it never is.
    bool feed(AsyncWire& wire, const std::string& text, bool close_peer = false) {
        // The bytes and the peer's close are already in the socket when reading starts, so the
        // reader may find complete input on its first attempt.
        wire.send(text);
        if (close_peer) wire.close_peer();
        start(wire);
        return wire.run_until([this] { return done; });
    }
};

// Joins consecutive data deliveries so that tests do not depend on how the
// socket split the bytes.
std::vector<Delivery> merge_data(const std::vector<Delivery>& in) {
    // Two DATA deliveries are joined only when neither is the "\r\n" that ends a chunk, so chunk
    // boundaries stay in the result while a 20000-byte body read in pieces becomes one delivery.
    std::vector<Delivery> out;
    for (const Delivery& d : in) {
        if (d.status == HTTP_CHAT_DATA && !out.empty() && out.back().status == HTTP_CHAT_DATA &&
            d.data != "\r\n" && out.back().data != "\r\n")
            out.back().data += d.data;
        else
            out.push_back(d);
    }
    return out;
}

}  // namespace

TEST(HttpChatAsync, ChunkedBodyDeliveredAsRead) {
    AsyncWire wire;
    ResponseFlow flow;
    ASSERT_TRUE(flow.feed(
        wire, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"));
    // The three-byte size lines, the data with its CRLF and the final empty trailer line add up to
    // the 15 reported with HTTP_CHAT_OK.
    std::vector<Delivery> expected = {
        {HTTP_CHAT_CHUNK_HDR, "5\r\n"}, {HTTP_CHAT_DATA, "hello"},         {HTTP_CHAT_DATA, "\r\n"},
        {HTTP_CHAT_CHUNK_HDR, "0\r\n"}, {HTTP_CHAT_CHUNK_TRAILER, "\r\n"}, {HTTP_CHAT_OK, "15"},
    };
    EXPECT_EQ(flow.got, expected);
    EXPECT_EQ(flow.hdr_status, HTTP_CHAT_OK);
}

TEST(HttpChatAsync, BodyEndings) {
    // 20000 bytes take at least three reads of 8192, and the five bytes after the announced length
    // are never delivered.
    const std::string big(20000, 'b');
    const struct {
        const char* name;
        std::string wire;
        bool close_peer;
        std::vector<Delivery> expected;
    } cases[] = {
        {"length in pieces of at most 8192",
         "HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + big + "extra",
         false,
         {{HTTP_CHAT_DATA, big}, {HTTP_CHAT_OK, "20000"}}},
        {"until close",
         "HTTP/1.0 200 OK\r\n\r\nto the end",
         true,
         {{HTTP_CHAT_DATA, "to the end"}, {HTTP_CHAT_OK, "10"}}},
        {"length cut short",
         "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
         true,
         {{HTTP_CHAT_DATA, "abc"}, {HTTP_CHAT_ERR_IO, "0"}}},
        {"chunked cut short",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n",
         true,
         {{HTTP_CHAT_CHUNK_HDR, "2\r\n"},
          {HTTP_CHAT_DATA, "ab"},
          {HTTP_CHAT_DATA, "\r\n"},
          {HTTP_CHAT_ERR_IO, "0"}}},
        {"chunk size beyond 64 bits",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\nx",
         false,
         {{HTTP_CHAT_ERR_PROTO, "0"}}},
        {"chunk longer than announced",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nab\r\n0\r\n\r\n",
         false,
         {{HTTP_CHAT_CHUNK_HDR, "1\r\n"}, {HTTP_CHAT_DATA, "a"}, {HTTP_CHAT_ERR_PROTO, "0"}}},
    };
    // Each case gets its own wire and flow, so no ending carries over into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncWire wire;
        ResponseFlow flow;
        ASSERT_TRUE(flow.feed(wire, c.wire, c.close_peer));
        EXPECT_EQ(merge_data(flow.got), c.expected);
        // Checked on the unmerged deliveries: no single read hands over more than 8192 bytes.
        for (const Delivery& d : flow.got) EXPECT_LE(d.data.size(), 8192u);
        // Error endings must also close the stream, which the close handle shows.
        if (c.expected.back().status >= HTTP_CHAT_ERR_MIN) {
            EXPECT_TRUE(wire.run_until([&] { return wire.closed(); }));
        }
    }
}

TEST(HttpChatAsync, HeaderEndings) {
    // The status line plus 1030 field lines and no blank line, so only the line limit can end the
    // read.
    std::string many = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; i < 1030; i++) many += "X: v\r\n";
    const struct {
        const char* name;
        std::string wire;
        bool close_peer;
        int status;
    } cases[] = {
        {"closed before the end", "HTTP/1.1 200 OK\r\nServer: s\r\n", true, HTTP_CHAT_ERR_CLOSED},
        {"closed before anything", "", true, HTTP_CHAT_ERR_CLOSED},
        {"too many lines", many, false, HTTP_CHAT_ERR_TOO_MANY_LINES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AsyncWire wire;
        ResponseFlow flow;
        ASSERT_TRUE(flow.feed(wire, c.wire, c.close_peer));
        EXPECT_EQ(flow.hdr_status, c.status);
        // The body callback never runs for these, so got must stay empty.
        EXPECT_TRUE(flow.got.empty());
        EXPECT_TRUE(wire.run_until([&] { return wire.closed(); }));
    }
}

// The status line alone leaves the header unfinished; with a one-second time-out and the fake
// clock moved two seconds ahead, at most five passes must report HTTP_CHAT_ERR_TIMEOUT.
TEST(HttpChatAsync, HeaderTimeout) {
    AsyncWire wire;
    ResponseFlow flow;
    wire.send("HTTP/1.1 200 OK\r\n");
    wire.use_fake_clock();
    flow.start(wire, 1);
    wire.advance(2);
    ASSERT_TRUE(wire.run_until([&] { return flow.done; }, 5));
    EXPECT_EQ(flow.hdr_status, HTTP_CHAT_ERR_TIMEOUT);
    EXPECT_TRUE(wire.run_until([&] { return wire.closed(); }));
}

TEST(HttpChatAsync, NegativeResultStopsTheBody) {
    AsyncWire wire;
    ResponseFlow flow;
    // The chunk header and "hello" are the two deliveries; the -1 answer to the second closes the
    // stream before the rest is delivered.
    flow.stop_after = 2;
    wire.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
    flow.start(wire);
    ASSERT_TRUE(wire.run_until([&] { return wire.closed(); }));
    EXPECT_EQ(flow.got.size(), 2u);
}

namespace {

// Counters for the stream's own callbacks, each returning 0, used to see which callbacks the
// stream holds before, during and after an HTTP read.
struct OwnCallbacks {
    int closes = 0;
    int timeouts = 0;
    int reads = 0;
    static int on_close(ACL_ASTREAM*, void* context) {
        static_cast<OwnCallbacks*>(context)->closes++;
        return 0;
    }
    static int on_timeout(ACL_ASTREAM*, void* context) {
        static_cast<OwnCallbacks*>(context)->timeouts++;
        return 0;
    }
    static int on_read(ACL_ASTREAM*, void* context, char*, int) {
        static_cast<OwnCallbacks*>(context)->reads++;
        return 0;
    }
};

// A header callback that only records the status it was given, in the std::vector<int> passed as
// arg.
int count_header(int status, void* arg) {
    static_cast<std::vector<int>*>(arg)->push_back(status);
    return 0;
}

}  // namespace

TEST(HttpChatAsync, HeaderAlreadyThereIsReadAtOnceAndTheRestInOnePass) {
    for (int fields : {2, 9, 10, 60}) {
        SCOPED_TRACE(fields);
        std::string head = "HTTP/1.1 200 OK\r\n";
        for (int i = 0; i < fields; i++) head += "X-Field-" + std::to_string(i) + ": v\r\n";
        head += "\r\n";
        // All of it received: the header is complete when the call returns.
        {
            AsyncWire wire;
            HTTP_HDR_RES* res = http_hdr_res_new();
            std::vector<int> statuses;
            wire.send(head);
            // With the whole header already buffered, the callback runs before
            // http_hdr_res_get_async returns, without any loop pass.
            http_hdr_res_get_async(res, wire.astream(), count_header, &statuses, 5);
            EXPECT_EQ(statuses, std::vector<int>{HTTP_CHAT_OK});
            http_hdr_res_free(res);
        }
        // Half of it first: the other half, once there, takes one loop pass.
        {
            AsyncWire wire;
            HTTP_HDR_RES* res = http_hdr_res_new();
            std::vector<int> statuses;
            // Cuts just after the first CRLF at or past the middle, so the first part ends on a
            // whole line; with two fields the 47-byte header splits at 31, after the status line
            // and X-Field-0.
            size_t half = head.find("\r\n", head.size() / 2) + 2;
            wire.send(head.substr(0, half));
            http_hdr_res_get_async(res, wire.astream(), count_header, &statuses, 5);
            EXPECT_TRUE(statuses.empty());
            wire.send(head.substr(half));
            // A single pass must read the rest and call back once.
            EXPECT_TRUE(wire.run_until([&] { return !statuses.empty(); }, 1));
            EXPECT_EQ(statuses, std::vector<int>{HTTP_CHAT_OK});
            http_hdr_res_free(res);
        }
    }
}

TEST(HttpChatAsync, StreamsOwnCallbacksTakeOverAndComeBack) {
    // Completed: the stream gets its callbacks and context back.
    {
        AsyncWire wire;
        OwnCallbacks own;
        // Installs the stream's own close and read callbacks, with &own as context, before the
        // HTTP read takes the stream over.
        acl_aio_ctl(wire.astream(), ACL_AIO_CTL_CLOSE_FN, OwnCallbacks::on_close,
                    ACL_AIO_CTL_READ_FN, OwnCallbacks::on_read, ACL_AIO_CTL_CTX, &own,
                    ACL_AIO_CTL_END);
        HTTP_HDR_REQ* req = http_hdr_req_new();
        std::vector<int> statuses;
        wire.send("GET / HTTP/1.1\r\nHost: a\r\n\r\n");
        http_hdr_req_get_async(req, wire.astream(), count_header, &statuses, 5);
        ASSERT_TRUE(wire.run_until([&] { return !statuses.empty(); }));
        EXPECT_EQ(statuses, std::vector<int>{HTTP_CHAT_OK});
        http_hdr_req_free(req);  // the stream never referred to the reader
        wire.send("x");
        acl_aio_read(wire.astream());  // a plain read reaches the stream's own callback
        ASSERT_TRUE(wire.run_until([&] { return own.reads == 1; }));
        wire.close_peer();
        // With the peer closed, this read ends in the stream closing, which must reach the
        // restored close callback exactly once.
        acl_aio_read(wire.astream());
        ASSERT_TRUE(wire.run_until([&] { return wire.closed(); }));
        EXPECT_EQ(own.closes, 1);
    }
    // Closed during the read: the stream's own close callback runs instead of
    // the user's, with the stream's own context.
    {
        AsyncWire wire;
        OwnCallbacks own;
        acl_aio_ctl(wire.astream(), ACL_AIO_CTL_CLOSE_FN, OwnCallbacks::on_close, ACL_AIO_CTL_CTX,
                    &own, ACL_AIO_CTL_END);
        HTTP_HDR_RES* res = http_hdr_res_new();
        std::vector<int> statuses;
        wire.send("HTTP/1.1 200 OK\r\n");
        wire.close_peer();
        // Half a header, then the peer's close: the header callback never runs, and the stream's
        // own close callback is counted once instead.
        http_hdr_res_get_async(res, wire.astream(), count_header, &statuses, 5);
        ASSERT_TRUE(wire.run_until([&] { return wire.closed(); }));
        EXPECT_TRUE(statuses.empty());
        EXPECT_EQ(own.closes, 1);
        http_hdr_res_free(res);
    }
}

namespace {

// Records the context each write callback receives, so the test can compare it with the context
// installed for the stream.
struct Writes {
    std::vector<void*> contexts;  // what each write callback was handed
    static int on_write(ACL_ASTREAM*, void* context) {
        static_cast<Writes*>(context)->contexts.push_back(context);
        return 0;
    }
};

}  // namespace

TEST(HttpChatAsync, WritesDuringAReadKeepTheStreamsOwnCallbackAndContext) {
    AsyncWire wire;
    Writes writes;
    acl_aio_ctl(wire.astream(), ACL_AIO_CTL_WRITE_FN, Writes::on_write, ACL_AIO_CTL_CTX, &writes,
                ACL_AIO_CTL_END);
    HTTP_HDR_RES* res = http_hdr_res_new();
    std::vector<int> statuses;
    wire.send("HTTP/1.1 200 OK\r\n");  // half a header: the read stays pending
    http_hdr_res_get_async(res, wire.astream(), count_header, &statuses, 5);
    // The unfinished header keeps a read pending on the stream while the write below is made.
    ASSERT_TRUE(acl_aio_isrset(wire.astream()));
    EXPECT_EQ(acl_aio_writen(wire.astream(), "ping", 4), 0);
    // A write made while the HTTP read holds the stream still reaches Writes::on_write, with
    // &writes as context.
    EXPECT_EQ(writes.contexts, std::vector<void*>{&writes});
    wire.send("Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(wire.run_until([&] { return !statuses.empty(); }));
    EXPECT_EQ(statuses, std::vector<int>{HTTP_CHAT_OK});
    EXPECT_EQ(acl_aio_writen(wire.astream(), "pong", 4), 0);
    // After the header completes, a second write still gets the same callback and context.
    EXPECT_EQ(writes.contexts, (std::vector<void*>{&writes, &writes}));
    http_hdr_res_free(res);
}

TEST(HttpChatAsync, StreamsOwnTimeoutCallbackAnswersAndTheStreamCloses) {
    AsyncWire wire;
    OwnCallbacks own;
    acl_aio_ctl(wire.astream(), ACL_AIO_CTL_TIMEO_FN, OwnCallbacks::on_timeout,
                ACL_AIO_CTL_CLOSE_FN, OwnCallbacks::on_close, ACL_AIO_CTL_CTX, &own,
                ACL_AIO_CTL_END);
    wire.use_fake_clock();
    HTTP_HDR_RES* res = http_hdr_res_new();
    std::vector<int> statuses;
    // Nothing is sent, so the header read only waits; the one-second time-out passes with
    // advance(2).
    http_hdr_res_get_async(res, wire.astream(), count_header, &statuses, 1);
    wire.advance(2);
    // Its own callback returns 0 (keep waiting), but a read's time-out closes.
    ASSERT_TRUE(wire.run_until([&] { return wire.closed(); }, 5));
    EXPECT_EQ(own.timeouts, 1);
    EXPECT_EQ(own.closes, 1);
    EXPECT_TRUE(statuses.empty());
    http_hdr_res_free(res);
}

namespace {

// The body callback for requests: any status above 0 and below HTTP_CHAT_ERR_MIN counts as
// progress and records bytes, and anything else records dlen and ends the read.
struct RequestBody {
    std::vector<Delivery> got;
    bool done = false;
    static int on_body(int status, char* data, int dlen, void* arg) {
        auto* self = static_cast<RequestBody*>(arg);
        bool progress = status > 0 && status < HTTP_CHAT_ERR_MIN;
        self->got.push_back({status, progress ? std::string(data, static_cast<size_t>(dlen))
                                              : std::to_string(dlen)});
        self->done = !progress;
        return 0;
    }
};

}  // namespace

TEST(HttpChatAsync, RequestBodies) {
    AsyncWire wire;
    HTTP_HDR_REQ* req = http_hdr_req_new();
    feed_header(&req->hdr, "POST /f HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\n");
    ASSERT_EQ(http_hdr_req_parse_all(req), 0);
    HTTP_REQ* reader = http_req_new(req);
    RequestBody body;
    // Four bytes of body followed by four more: only "data" may be delivered, since the length is
    // 4.
    wire.send("dataMORE");
    ASSERT_EQ(http_req_body_get_async(reader, wire.astream(), RequestBody::on_body, &body, 5), 0);
    ASSERT_TRUE(wire.run_until([&] { return body.done; }));
    std::vector<Delivery> expected = {{HTTP_CHAT_DATA, "data"}, {HTTP_CHAT_OK, "4"}};
    EXPECT_EQ(body.got, expected);
    http_req_free(reader);

    // Without a length or chunking there is no body to read.
    http_hdr_entry_replace(&req->hdr, "Content-Length", "0", 0);
    ASSERT_EQ(http_hdr_req_parse_all(req), 0);
    reader = http_req_new(req);
    EXPECT_EQ(http_req_body_get_async(reader, wire.astream(), RequestBody::on_body, &body, 5), -1);
    http_req_free(reader);
    http_hdr_req_free(req);
}
