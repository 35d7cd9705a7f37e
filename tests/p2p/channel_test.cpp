// The server channel against a scripted server socket in the test, with the
// P2P clock replaced so that resends, keep-alives and the login deadline run
// without sleeping.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "acl_msg.h"
#include "p2p_clock.h"
#include "p2p_wire.h"
#include "platform/udp.h"
#include "server_channel.h"
#include "test_support.h"

using namespace std::chrono_literals;
using p2p::ServerChannel;

namespace {

// The channel's own thread reads this through test_clock while the test thread moves it, hence
// atomic. Every test reads its start time from it and only ever moves it forward from there.
std::atomic<std::uint64_t> g_now{1000000};
// Installed by Channel::SetUp through p2p_set_clock, so every resend, keep-alive and login
// deadline the channel computes follows g_now rather than real time.
std::uint64_t test_clock() { return g_now.load(); }

// One datagram as the server saw it: the decoded header, and the bytes that follow the first
// P2P_HEADER_SIZE.
struct Dgram {
    P2P_HEADER h;
    std::string payload;
};

// The session server's side, played by the test.
class ScriptedServer {
  public:
    ScriptedServer() {
        sock_.open();
        platform::UdpAddr a;
        platform::ipv4_parse("127.0.0.1", &a.ip);
        sock_.bind(a);
        sock_.local_addr(&addr_);
    }
    int port() const { return addr_.port; }

    // The next datagram from the client within `ms`; false on a time-out.
    bool recv(Dgram& d, int ms = 10000) {
        // Every successful read overwrites client_ with the sender, so send() answers whoever sent
        // last. A test must therefore have the channel send something before the server can reach
        // it. A header that does not parse looks to callers like a time-out.
        std::string buf(2048, '\0');
        if (sock_.wait_readable(ms) <= 0) return false;
        long n = sock_.recv(buf.data(), buf.size(), &client_);
        if (n < 0) return false;
        P2pReader r(buf.data(), static_cast<std::size_t>(n));
        if (p2p_header_read(r, &d.h) != 0) return false;
        d.payload = buf.substr(P2P_HEADER_SIZE, static_cast<std::size_t>(n) - P2P_HEADER_SIZE);
        return true;
    }
    // The next datagram that is not an acknowledgement.
    bool recv_not_ack(Dgram& d, int ms = 10000) {
        // Acknowledgements are skipped because the channel acknowledges what the server sends. A
        // time-out, or a datagram whose header does not parse, ends the loop with false.
        while (recv(d, ms)) {
            if (d.h.cmd() != P2P_CMD_ACK) return true;
        }
        return false;
    }
    // Goes to client_, the sender of the last datagram read, so nothing reaches the channel until
    // recv has seen a datagram from it.
    void send(const std::string& bytes) { sock_.send_to(bytes.data(), bytes.size(), client_); }

    // A datagram from the server with the given header fields and items.
    static std::string dgram(std::uint32_t id, std::uint16_t type, std::uint16_t seq,
                             const std::function<void(P2pWriter&)>& items = {}) {
        // Header fields not set here keep P2P_HEADER's defaults. When the items callback is given,
        // it writes the payload straight after the header.
        P2pWriter w;
        P2P_HEADER h;
        h.client_id = id;
        h.type = type;
        h.seq = seq;
        w.header(h);
        if (items) items(w);
        return w.bytes();
    }
    static std::string ack(std::uint16_t seq) {
        P2pWriter w;
        P2P_HEADER h;
        // An acknowledgement carries the bare P2P_CMD_ACK as its type. The number it acknowledges
        // goes in h.ack, not h.seq.
        h.type = P2P_CMD_ACK;
        h.ack = seq;
        w.header(h);
        return w.bytes();
    }
    static std::string login_reply(std::uint32_t id, std::uint16_t seq, std::uint32_t ip,
                                   std::uint16_t state = 0) {
        // The header's client_id carries the id the server hands out. The payload is the address,
        // a fixed port of 4321 and the state; these tests treat 0 as a success and 3 as a refusal
        // that leaves the channel logged out.
        return dgram(id, p2p_type(P2P_CMD_LOGIN, 0), seq, [&](P2pWriter& w) {
            w.u32(ip);
            w.u16(4321);
            w.u16(state);
        });
    }

    platform::UdpSocket sock_;
    platform::UdpAddr addr_;
    platform::UdpAddr client_;
};

// Callbacks arrive on the channel's thread, so each vector is touched only under mu. lapses is
// atomic and is read without the lock.
class Recorder : public p2p::ServerChannelEvents {
  public:
    void on_login_reply(std::uint16_t state, std::uint32_t id) override {
        std::lock_guard<std::mutex> l(mu);
        logins.emplace_back(state, id);
    }
    void on_relay(std::uint32_t from, const std::string& blob) override {
        std::lock_guard<std::mutex> l(mu);
        relays.emplace_back(from, blob);
    }
    void on_query_answer(const P2P_QUERY_ANSWER& a) override {
        std::lock_guard<std::mutex> l(mu);
        answers.push_back(a);
    }
    void on_send_failed(std::uint16_t cmd, std::uint16_t seq) override {
        std::lock_guard<std::mutex> l(mu);
        failed.emplace_back(cmd, seq);
    }
    void on_login_lapsed() override { lapses++; }

    template <typename F>
    bool wait(F f) {
        // The predicate runs under mu on each poll, so it may read the vectors directly.
        return tarvo_test::wait_until([&] {
            std::lock_guard<std::mutex> l(mu);
            return f();
        });
    }

    std::mutex mu;
    std::vector<std::pair<std::uint16_t, std::uint32_t>> logins;
    std::vector<std::pair<std::uint32_t, std::string>> relays;
    std::vector<P2P_QUERY_ANSWER> answers;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> failed;
    std::atomic<int> lapses{0};
};

class Channel : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test clock goes in before open, so the channel's first timers already run on test
        // time. previous_ keeps the clock that was there, to put back in TearDown.
        previous_ = p2p_set_clock(test_clock);
        channel_ = ServerChannel::open("127.0.0.1", server_.port(), &events_, 20);
        ASSERT_NE(channel_, nullptr);
    }
    void TearDown() override {
        // The channel is destroyed before the earlier clock returns, so its last traffic and
        // timers still run on test time.
        channel_.reset();
        p2p_set_clock(previous_);
    }

    // Logs in with `id`; the server answers with `given` and address `ip`.
    void log_in(std::uint32_t id, std::uint32_t given, std::uint32_t ip = 0x7f000001) {
        // The server acknowledges the login by its seq, then answers with a fresh number from
        // next_seq_ (100, then 101, ...). No reply from the fixture therefore repeats a number the
        // channel has already marked as seen.
        ASSERT_EQ(channel_->login(id), 0);
        Dgram d;
        ASSERT_TRUE(server_.recv_not_ack(d));
        ASSERT_EQ(d.h.cmd(), P2P_CMD_LOGIN);
        P2pReader r(d.payload.data(), d.payload.size());
        EXPECT_EQ(r.u32(), id);
        server_.send(ScriptedServer::ack(d.h.seq));
        server_.send(ScriptedServer::login_reply(given, next_seq_++, ip));
        // Returns once the channel has reported a login reply; in the tests that call this, that
        // report is logins[0].
        ASSERT_TRUE(events_.wait([&] { return !events_.logins.empty(); }));
    }

    ScriptedServer server_;
    Recorder events_;
    std::unique_ptr<ServerChannel> channel_;
    // The fixture's login replies are numbered from 100. Tests that send their own datagrams
    // choose numbers that differ from the ones log_in has drawn.
    std::uint16_t next_seq_ = 100;
    P2P_CLOCK_FN previous_ = nullptr;
};

TEST_F(Channel, LoginReplyGivesTheHeaderIdOnlyToAClientWithoutOne) {
    // Logging in with id 0, the channel takes 1234 from the reply's header and reports state 0
    // together with it.
    log_in(0, 1234);
    EXPECT_TRUE(channel_->logged_in());
    EXPECT_EQ(channel_->client_id(), 1234u);
    EXPECT_EQ(events_.logins[0], std::make_pair(std::uint16_t{0}, std::uint32_t{1234}));

    // A second channel talks to the same server and records into the same recorder. The server's
    // recv learns its address, so the reply below reaches this channel and not the first.
    auto second = ServerChannel::open("127.0.0.1", server_.port(), &events_, 20);
    second->set_client_id(55);
    ASSERT_EQ(second->login(55), 0);
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    EXPECT_EQ(d.h.client_id, 55u);
    // The reply's header names 1234, but a channel that already has 55 keeps its id and reports
    // 55. Seq 300 differs from the numbers the first login used.
    server_.send(ScriptedServer::login_reply(1234, 300, 0x7f000001));
    ASSERT_TRUE(events_.wait([&] { return events_.logins.size() == 2; }));
    EXPECT_EQ(second->client_id(), 55u);
    EXPECT_EQ(events_.logins[1].second, 55u);
}

TEST_F(Channel, NonZeroStateLeavesTheChannelLoggedOut) {
    // No acknowledgement is sent in this test; the login reply alone carries state 3.
    ASSERT_EQ(channel_->login(0), 0);
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    server_.send(ScriptedServer::login_reply(77, 5, 0x7f000001, 3));
    ASSERT_TRUE(events_.wait([&] { return !events_.logins.empty(); }));
    EXPECT_EQ(events_.logins[0].first, 3);
    // A refusal neither logs the channel in nor makes it take 77, the id in the header.
    EXPECT_FALSE(channel_->logged_in());
    EXPECT_EQ(channel_->client_id(), 0u);
}

TEST_F(Channel, DuplicateIsAcknowledgedTwiceAndHandledOnce) {
    // An empty query answer: a u16 0, the request id 99, then a u32 0 in place of any peer pairs,
    // the same layout QueryAnswerLeavesThisClientOutAndSortsByDistance fills with peers.
    const std::string answer =
        ScriptedServer::dgram(0, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RC_QUERY), 7, [](P2pWriter& w) {
            w.u16(0);
            w.raw64(99);
            w.u32(0);
        });
    // The client's address is learnt from its first datagram.
    channel_->send_message(P2P_MSG_RC_QUERY, [](P2pWriter& w) { w.raw64(99); });
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    // Both copies carry seq 7, so the second is a duplicate of the first.
    server_.send(answer);
    server_.send(answer);
    int acks = 0;
    // Other datagrams, such as resends of the channel's own query, are skipped. The loop stops at
    // two acknowledgements of seq 7, or on a time-out.
    while (acks < 2 && server_.recv(d)) {
        if (d.h.cmd() == P2P_CMD_ACK && d.h.ack == 7) acks++;
    }
    EXPECT_EQ(acks, 2);
    // A later datagram proves both copies were read before it.
    server_.send(
        ScriptedServer::dgram(0, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RELAY), 8, [](P2pWriter& w) {
            w.u32(5);
            w.blob("hello");
        }));
    ASSERT_TRUE(events_.wait([&] { return events_.relays.size() == 1; }));
    // answers is read under the recorder's lock: two copies produced exactly one answer.
    std::lock_guard<std::mutex> l(events_.mu);
    EXPECT_EQ(events_.answers.size(), 1u);
    // A relay's payload is the sender's u32 id followed by a blob, reported here as 5 and "hello".
    EXPECT_EQ(events_.relays[0], std::make_pair(std::uint32_t{5}, std::string("hello")));
}

// Twice more half a second apart, then on the 3-second rule from the first
// send: six sends 3 s apart, and the failure 18 s after the first.
TEST_F(Channel, UnacknowledgedAddIsSentAgainSoonThenThreeSecondsApartThenReported) {
    const std::uint64_t t0 = g_now.load();
    channel_->send_message(P2P_MSG_RC_ADD, [](P2pWriter& w) { w.raw64(0xabc); });
    Dgram first;
    ASSERT_TRUE(server_.recv_not_ack(first));
    EXPECT_EQ(first.h.subtype(), P2P_MSG_RC_ADD);
    // Each entry is a due time measured from the first send: 500 and 1,000, then 3,000 to 15,000
    // in steps of 3,000. That makes seven resends in all.
    const std::uint64_t resend_at[] = {500, 1000, 3000, 6000, 9000, 12000, 15000};
    std::uint64_t resends = 0;
    for (std::uint64_t at : resend_at) {
        // One millisecond before each due time, a direct call to check_timers must not resend.
        g_now = t0 + at - 1;
        channel_->check_timers();
        EXPECT_EQ(channel_->resends(), resends) << "not before " << at << " ms";
        // At the due time the channel's own thread resends without check_timers being called. The
        // resend repeats the first send's seq and payload exactly.
        g_now = t0 + at;
        Dgram again;
        ASSERT_TRUE(server_.recv_not_ack(again)) << "at " << at << " ms";
        EXPECT_EQ(again.h.seq, first.h.seq);
        EXPECT_EQ(again.payload, first.payload);
        resends++;
        // The counter is raised on the channel's thread and may lag behind the datagram, so the
        // test polls for it.
        ASSERT_TRUE(tarvo_test::wait_until([&] { return channel_->resends() == resends; }));
    }
    // At 17,999 ms there is no failure yet. At 18,000 ms the channel's thread reports one, with
    // the command and the seq that was never acknowledged.
    g_now = t0 + 18000 - 1;
    channel_->check_timers();
    {
        std::lock_guard<std::mutex> l(events_.mu);
        EXPECT_TRUE(events_.failed.empty());
    }
    g_now = t0 + 18000;
    ASSERT_TRUE(events_.wait([&] { return !events_.failed.empty(); }));
    EXPECT_EQ(events_.failed[0], std::make_pair(std::uint16_t{P2P_CMD_MESSAGE}, first.h.seq));
    // Once the failure is reported the message is dropped: twelve seconds more bring no eighth
    // resend.
    g_now = t0 + 30000;
    channel_->check_timers();
    EXPECT_EQ(channel_->resends(), 7u);
}

TEST_F(Channel, AcknowledgedMessageIsNotSentAgain) {
    const std::uint64_t t0 = g_now.load();
    channel_->send_message(P2P_MSG_RC_REMOVE, [](P2pWriter& w) { w.raw64(1); });
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    // The acknowledgement names the message's own seq.
    server_.send(ScriptedServer::ack(d.h.seq));
    // The next datagram the server sees must be the keep-alive check's own
    // traffic or nothing: prove the ack was read with a relay behind it.
    server_.send(ScriptedServer::dgram(0, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RELAY), 9));
    // Even a relay with no payload is reported. That is what lets it serve as proof here that the
    // acknowledgement before it was read.
    ASSERT_TRUE(events_.wait([&] { return events_.relays.size() == 1; }));
    // At 20 s every resend in the schedule tested above would already be due, yet the counter
    // stays at 0.
    g_now = t0 + 20000;
    channel_->check_timers();
    EXPECT_EQ(channel_->resends(), 0u);
}

TEST_F(Channel, KeepAliveEveryThirtySecondsThenTenAndTheLoginLapsesAfter180) {
    log_in(0, 1234);
    const std::uint64_t t0 = g_now.load();
    // Thirty seconds after login, the channel's thread sends a keep-alive on its own. Its whole
    // type field equals P2P_CMD_KEEPALIVE.
    g_now = t0 + 30000;
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    EXPECT_EQ(d.h.type, P2P_CMD_KEEPALIVE);
    g_now = t0 + 40000;  // unanswered: the next follows 10 s later
    ASSERT_TRUE(server_.recv_not_ack(d));
    EXPECT_EQ(d.h.type, P2P_CMD_KEEPALIVE);

    // A reply moves the deadline to 180 s after it and the interval back to
    // 30 s; the relay behind it shows it was read.
    const std::uint16_t last_seq = d.h.seq;
    // The reply is read while the clock shows t0 + 40,000, so the new deadline falls at t0 +
    // 220,000.
    server_.send(ScriptedServer::dgram(1234, P2P_CMD_KEEPALIVE, 200));
    server_.send(ScriptedServer::dgram(1234, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RELAY), 201));
    ASSERT_TRUE(events_.wait([&] { return events_.relays.size() == 1; }));
    g_now = t0 + 60000;  // 20 s after the last keep-alive: none is due
    channel_->check_timers();
    g_now = t0 + 70000;
    // Datagrams other than keep-alives are skipped. The keep-alive that is found must carry the
    // seq right after the one sent at 40 s, which shows none was sent in between.
    do {
        ASSERT_TRUE(server_.recv_not_ack(d));
    } while (d.h.cmd() != P2P_CMD_KEEPALIVE);
    EXPECT_EQ(d.h.seq, static_cast<std::uint16_t>(last_seq + 1)) << "no keep-alive at 60 s";

    g_now = t0 + 40000 + 180000;  // still inside the deadline the reply set
    channel_->check_timers();
    EXPECT_TRUE(channel_->logged_in());
    // Two seconds past the deadline, the channel's thread reports the lapse once and logs out. The
    // keep-alives sent after 70 s were left unanswered and did not move the deadline.
    g_now = t0 + 40000 + 180000 + 2000;
    ASSERT_TRUE(events_.wait([&] { return events_.lapses.load() == 1; }));
    EXPECT_FALSE(channel_->logged_in());
}

TEST_F(Channel, QueryAnswerLeavesThisClientOutAndSortsByDistance) {
    // The server reports this client at 0x0a000064. The answer below is sorted against that
    // address.
    log_in(0, 1234, 0x0a000064);
    // The payload is a u16 0, the request id 5, then pairs of peer id and address ending with an
    // id of 0. This client's own pair, id 1234, must not appear in the answer.
    server_.send(ScriptedServer::dgram(1234, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RC_QUERY), 101,
                                       [](P2pWriter& w) {
                                           w.u16(0);
                                           w.raw64(5);
                                           w.u32(9);
                                           w.u32(0x0a0000ff);
                                           w.u32(1234);  // this client
                                           w.u32(0x0a000064);
                                           w.u32(8);
                                           w.u32(0x0a000060);
                                           w.u32(0);
                                       }));
    ASSERT_TRUE(events_.wait([&] { return events_.answers.size() == 1; }));
    std::lock_guard<std::mutex> l(events_.mu);
    const P2P_QUERY_ANSWER& a = events_.answers[0];
    EXPECT_EQ(a.rid, 5u);
    ASSERT_EQ(a.peers.size(), 2u);
    // In the last byte, peer 8's address differs from this client's by 4 and peer 9's by 155. So
    // peer 8 comes first, although the server listed it after peer 9.
    EXPECT_EQ(a.peers[0].id, 8u);
    EXPECT_EQ(a.peers[1].id, 9u);
}

TEST_F(Channel, RelayBlobTooLargeForADatagramIsLeftOut) {
    // The relay is a u32 peer id followed by a blob; 1,600 bytes are more than one datagram holds.
    channel_->send_message(P2P_MSG_RELAY, [](P2pWriter& w) {
        w.u32(4242);
        w.blob(std::string(1600, 'c'));
    });
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    // Only the four bytes of the peer id reach the server: the blob field is left out whole, not
    // cut short.
    EXPECT_EQ(d.payload, std::string("\0\0\x10\x92", 4));
}

TEST_F(Channel, DestroyingALoggedInChannelLogsOut) {
    log_in(0, 1234);
    // Destroying the channel sends a logout carrying the id the login gave, without logout() ever
    // being called.
    channel_.reset();
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));
    EXPECT_EQ(d.h.cmd(), P2P_CMD_LOGOUT);
    EXPECT_EQ(d.h.client_id, 1234u);
}

TEST_F(Channel, LogoutIsSentAgainUntilTheServerAcknowledgesIt) {
    tarvo_test::TempDir dir;
    // The channel's log goes to a file in a temporary directory, so the line it writes when
    // sending the logout can be checked at the end.
    acl_msg_open(dir.file("p2p.log").c_str(), "log");
    acl_debug_init("74:4");
    log_in(0, 1234);
    const std::uint64_t t0 = g_now.load();
    ASSERT_EQ(channel_->logout(), 0);
    EXPECT_FALSE(channel_->logged_in());
    // A second logout while the first is outstanding is refused with -1.
    EXPECT_EQ(channel_->logout(), -1) << "once";
    Dgram first;
    ASSERT_TRUE(server_.recv_not_ack(first));
    EXPECT_EQ(first.h.cmd(), P2P_CMD_LOGOUT);
    EXPECT_NE(first.h.seq, 0) << "a sequence number the server acknowledges";
    EXPECT_EQ(first.h.client_id, 1234u);
    // The logout waits for an acknowledgement like any other message, which is why its seq is not
    // 0.
    EXPECT_EQ(channel_->unanswered(), 1u);
    // Unlike the add message, the logout gets no resends half a second apart: at 3 s exactly one
    // resend has been made.
    g_now = t0 + 3000;
    Dgram again;
    ASSERT_TRUE(server_.recv_not_ack(again));
    EXPECT_EQ(again.h.cmd(), P2P_CMD_LOGOUT);
    EXPECT_EQ(again.h.seq, first.h.seq);
    EXPECT_EQ(channel_->resends(), 1u);

    // The acknowledgement names the first send's seq, which the resend reused.
    server_.send(ScriptedServer::ack(first.h.seq));
    ASSERT_TRUE(tarvo_test::wait_until([&] { return channel_->unanswered() == 0; }));
    // With nothing left unacknowledged, 9 s brings no second resend.
    g_now = t0 + 9000;
    channel_->check_timers();
    EXPECT_EQ(channel_->resends(), 1u);
    const std::string log = tarvo_test::read_file(dir.file("p2p.log"));
    // The log records the logout's send with its seq and the client id 1234.
    EXPECT_NE(log.find("send packet cmd = 1  seq=" + std::to_string(first.h.seq) + ",  1234"),
              std::string::npos)
        << log;
    // The log is closed after it has been read, in the reverse order of opening.
    acl_debug_end();
    acl_msg_close();
}

TEST_F(Channel, MalformedDatagramsNeverBreakTheLogin) {
    channel_->send_message(P2P_MSG_RC_ADD, [](P2pWriter& w) { w.raw64(1); });
    Dgram d;
    ASSERT_TRUE(server_.recv_not_ack(d));  // the channel's address is known now

    // The fixed seed makes the 10,000 datagrams the same on every run. i % 4 picks each datagram's
    // kind.
    std::mt19937 rng(20261211);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> len(0, 80);
    for (int i = 0; i < 10000; i++) {
        std::string bytes;
        switch (i % 4) {
            case 0:  // short headers
                // Between 0 and 19 bytes, each 0x04.
                bytes = std::string(static_cast<std::size_t>(i % 20), '\x04');
                break;
            case 1:  // a relay whose blob length lies
                // Seqs of the form 40,000 + i, and 20,000 + i below, never repeat and never reach
                // 60,000, the login reply's seq. None of these datagrams is dropped as a
                // duplicate, and neither is that reply.
                bytes =
                    ScriptedServer::dgram(0, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RELAY),
                                          static_cast<std::uint16_t>(40000 + i), [&](P2pWriter& w) {
                                              w.u32(3);
                                              // The length field is a random byte times 300,
                                              // anywhere from 0 to 76,500, cut to 16 bits. Only 4
                                              // bytes follow it.
                                              w.u16(static_cast<std::uint16_t>(byte(rng) * 300));
                                              w.u32(0x41414141);
                                          });
                break;
            case 2:  // a query answer cut anywhere
                bytes =
                    ScriptedServer::dgram(0, p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RC_QUERY),
                                          static_cast<std::uint16_t>(20000 + i), [&](P2pWriter& w) {
                                              w.u16(0);
                                              w.raw64(1);
                                              w.u32(5);
                                          });
                // Cut to between 20 and 34 bytes, since len(rng) % 15 runs from 0 to 14.
                bytes.resize(static_cast<std::size_t>(20 + len(rng) % 15));
                break;
            default:  // random bytes
                // Between 1 and 81 random bytes.
                for (int n = len(rng) + 1; n > 0; n--)
                    bytes.push_back(static_cast<char>(byte(rng)));
        }
        // Never a login reply: those would log the channel in by themselves.
        if (bytes.size() >= 16 && (bytes[15] & 7) == 0) bytes[15] |= 4;
        // By the forcing step above, a byte 15 of 0x08, for example, becomes 0x0c, so its low
        // three bits are never all zero.
        server_.send(bytes);
    }
    // Ten thousand malformed datagrams have not logged the channel in.
    EXPECT_FALSE(channel_->logged_in());
    // Drain what the channel answered, then log in as usual.
    while (server_.recv(d, 300)) {
    }
    ASSERT_EQ(channel_->login(0), 0);
    // Resends of the add message may arrive before the login, so datagrams are read until the
    // login comes.
    ASSERT_TRUE(server_.recv_not_ack(d));
    while (d.h.cmd() != P2P_CMD_LOGIN) ASSERT_TRUE(server_.recv_not_ack(d));
    // Every datagram before this was handled without breaking the channel: this ordinary reply
    // still logs it in, and 777 is taken as its id.
    server_.send(ScriptedServer::login_reply(777, 60000, 0x7f000001));
    ASSERT_TRUE(tarvo_test::wait_until([&] { return channel_->logged_in(); }));
    EXPECT_EQ(channel_->client_id(), 777u);
}

TEST(SeenSet, KeepsAWindowSoTheServerCanWrapPast65535) {
    p2p::SeenSet seen;
    // The first mark of 7 reports it as unseen; the second reports it as seen.
    EXPECT_FALSE(seen.check_and_mark(7));
    EXPECT_TRUE(seen.check_and_mark(7));
    // The loop marks 8 through 65,543. The last of these, cast to 16 bits, is 7 again, and
    // ASSERT_FALSE there shows that 7, marked at the start, left the window after 65,536 other
    // marks.
    for (std::uint32_t i = 8; i < 8 + 65536; i++) {
        ASSERT_FALSE(seen.check_and_mark(static_cast<std::uint16_t>(i))) << i;
    }
    // After a whole turn the recent numbers still count as seen, old ones not.
    EXPECT_TRUE(seen.check_and_mark(static_cast<std::uint16_t>(8 + 65535)));
    // 8 + 65,536 + 100 is 108 in 16 bits. It was last marked about 65,436 marks ago and no longer
    // counts as seen.
    EXPECT_FALSE(seen.check_and_mark(static_cast<std::uint16_t>(8 + 65536 + 100)));
}

}  // namespace
