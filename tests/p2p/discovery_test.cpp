// Peer address discovery without a network: the candidate blob, the STUN
// reader, the connection state rules on plain numbers for time, the local
// networks, and the manager's handling of relayed candidates.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <random>
#include <thread>

#include "acl_msg.h"
#include "candidate.h"
#include "connection_state.h"
#include "p2p_clock.h"
#include "p2p_debug.h"
#include "p2p_wire.h"
#include "peer_channel.h"
#include "peer_manager.h"
#include "peer_node.h"
#include "sessionsvr_process.h"
#include "stun_message.h"
#include "test_support.h"

using namespace std::chrono_literals;
using p2p::P2P_CANDIDATE;
using p2p::P2P_WRITE_STATE;

namespace {

// The manager's thread reads this through test_clock only where DiscoveryBounds or the idle test
// installs that clock. The other tests run on the real clock.
std::atomic<std::uint64_t> g_now{1000000};
std::uint64_t test_clock() { return g_now.load(); }

P2P_CANDIDATE sample_candidate(std::uint16_t port = 40000, std::uint32_t generation = 5) {
    P2P_CANDIDATE c;
    c.addr = {0x0a000002, port};
    c.preference = 100;
    c.username = "abcdefghijklmnop";
    c.password = "0123456789abcdef";
    c.generation = generation;
    return c;
}

// The blob a peer relays: the candidate in the layout p2p_candidate_write produces.
std::string blob_of(const P2P_CANDIDATE& c) { return p2p::p2p_candidate_write(c); }

// ---------------------------------------------------------------- candidates

TEST(CandidateBlob, WritesTheFieldsInTheirOrderAndReadsThemBack) {
    // The length is given because the literal holds NUL bytes. It sums the fields: 2 reserved
    // bytes; each text as a u16 length, the text and its NUL (6, 6, 19 and 19); then 4 + 2 + 4 +
    // 4. That is 64 bytes in all.
    P2P_CANDIDATE c = sample_candidate();
    std::string b = blob_of(c);
    // reserved, "udp", "rtp", username, password, address, port, preference, generation
    std::string expected(
        "\0\0\0\4udp\0\0\4rtp\0\0\21abcdefghijklmnop\0\0\0210123456789abcdef\0"
        "\x0a\0\0\x02\x9c\x40\0\0\0\x64\0\0\0\5",
        2 + 6 + 6 + 19 + 19 + 4 + 2 + 4 + 4);
    EXPECT_EQ(b, expected);
    P2P_CANDIDATE back;
    ASSERT_EQ(p2p::p2p_candidate_read(b.data(), b.size(), &back), 0);
    EXPECT_EQ(back.protocol, "udp");
    EXPECT_EQ(back.name, "rtp");
    EXPECT_EQ(back.username, c.username);
    EXPECT_EQ(back.password, c.password);
    EXPECT_EQ(back.addr.ip, c.addr.ip);
    EXPECT_EQ(back.addr.port, c.addr.port);
    EXPECT_EQ(back.preference, 100u);
    EXPECT_EQ(back.generation, 5u);
    // Type and network are not in the blob: the reader fills them in itself, as "local" and "0".
    EXPECT_EQ(back.type, "local");
    EXPECT_EQ(back.network, "0");
}

TEST(CandidateBlob, EveryTruncationIsRejected) {
    // Every prefix of the blob, from 0 bytes to one byte short of the whole, is refused.
    std::string b = blob_of(sample_candidate());
    P2P_CANDIDATE out;
    for (std::size_t n = 0; n < b.size(); n++)
        EXPECT_EQ(p2p::p2p_candidate_read(b.data(), n, &out), -1) << n << " bytes";
}

TEST(CandidateBlob, MalformedBlobsAreRejected) {
    const std::string good = blob_of(sample_candidate());
    struct Case {
        const char* what;
        std::string blob;
    };
    // with overwrites bytes in place at an offset, leaving the blob's length unchanged.
    auto with = [&](std::size_t at, const std::string& bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    // The protocol text's length field sits at offset 2, its text at 4.
    const Case cases[] = {
        {"a text length past the end", with(2, std::string("\xff\xff", 2))},
        {"a text length of 0", with(2, std::string("\0\0", 2))},
        {"a text length one short of its NUL", with(2, std::string("\0\3", 2))},
        {"a text not ended by NUL", with(7, "x")},
        {"a NUL inside a text", with(5, std::string("\0", 1))},
        {"a byte after the generation", good + "x"},
        {"nothing", ""},
    };
    // Worked offsets: "udp" has the length 4 (three bytes plus its NUL) at offset 2, its text at
    // offsets 4 to 6 and its NUL at 7. A length of 3 leaves the NUL outside the text, an 'x' at 7
    // leaves the text without its NUL, and a NUL at 5 ends the text early.
    for (const Case& c : cases) {
        P2P_CANDIDATE out;
        EXPECT_EQ(p2p::p2p_candidate_read(c.blob.data(), c.blob.size(), &out), -1) << c.what;
    }
}

// Another client built from the same description may write its protocol
// name in capitals and draw its credentials empty or long: the reader takes
// every value the layout carries, the manager decides what it can use.
TEST(CandidateBlob, TheReaderTakesWhatTheLayoutAllows) {
    struct Case {
        const char* what;
        std::string protocol, name, username, password;
    };
    const Case cases[] = {
        {"the protocol in capitals", "UDP", "rtp", "abcdefghijklmnop", "0123456789abcdef"},
        {"credentials of 0 bytes", "udp", "rtp", "", ""},
        {"credentials of 100 bytes", "UDP", "rtp", std::string(100, 'u'), std::string(100, 'p')},
        {"another name", "Udp", "RTP session", "a", "b"},
    };
    for (const Case& c : cases) {
        // Written by hand as the layout says, not by this side's writer.
        P2pWriter w;
        // Laid out by hand: a u16 reserved field, then four texts, each as a u16 length that
        // counts its NUL, the bytes and the NUL; then address, port, preference and generation. An
        // empty text is a length of 1 followed by a lone NUL.
        w.u16(0);
        for (const std::string* text : {&c.protocol, &c.name, &c.username, &c.password}) {
            w.u16(static_cast<std::uint16_t>(text->size() + 1));
            for (char ch : *text) w.u8(static_cast<std::uint8_t>(ch));
            w.u8(0);
        }
        w.u32(0x0a000002);
        w.u16(40000);
        w.u32(100);
        w.u32(5);
        const std::string blob = w.bytes();
        P2P_CANDIDATE out;
        ASSERT_EQ(p2p::p2p_candidate_read(blob.data(), blob.size(), &out), 0) << c.what;
        EXPECT_EQ(out.protocol, c.protocol) << c.what;
        EXPECT_EQ(out.name, c.name) << c.what;
        EXPECT_EQ(out.username, c.username) << c.what;
        EXPECT_EQ(out.password, c.password) << c.what;
        EXPECT_EQ(out.addr.ip, 0x0a000002u);
        EXPECT_EQ(out.addr.port, 40000);
        EXPECT_EQ(out.generation, 5u);
        // The protocol in capitals, empty credentials and 100-byte credentials all pass both the
        // reader and p2p_candidate_fault, with loopback not allowed.
        EXPECT_EQ(p2p::p2p_candidate_fault(out, false), nullptr) << c.what << ": usable";
    }
}

TEST(CandidateBlob, OnlyAddressesAPeerIsReachedAtAreUsable) {
    struct Case {
        const char* what;
        std::uint32_t ip;
        bool loopback_ok;
        const char* fault;  // null: usable
    };
    // loopback_ok changes only the loopback cases. Multicast and broadcast addresses are refused
    // with it set too, and 0x00000001 counts as unspecified just like 0.
    const Case cases[] = {
        {"a private address", 0x0a000002, false, nullptr},
        {"a public address", 0xc6336407, false, nullptr},
        {"unspecified", 0, false, "an unspecified address"},
        {"this network", 0x00000001, false, "an unspecified address"},
        {"loopback", 0x7f000001, false, "a loopback address"},
        {"another loopback address", 0x7f0a0b0c, false, "a loopback address"},
        {"loopback, the server on loopback too", 0x7f0a0b0c, true, nullptr},
        {"multicast", 0xe0000001, false, "a multicast address"},
        {"the last multicast address", 0xefffffff, true, "a multicast address"},
        {"reserved", 0xf0000001, false, "a reserved address"},
        {"broadcast", 0xffffffff, true, "the broadcast address"},
    };
    for (const Case& c : cases) {
        P2P_CANDIDATE cand = sample_candidate();
        cand.addr.ip = c.ip;
        const char* fault = p2p::p2p_candidate_fault(cand, c.loopback_ok);
        if (c.fault == nullptr)
            EXPECT_EQ(fault, nullptr) << c.what;
        else
            EXPECT_STREQ(fault, c.fault) << c.what;
    }
}

TEST(CandidateBlob, RandomBytesAndFlippedBitsNeverCrashTheReader) {
    // Even rounds draw 0 to 95 random bytes; odd rounds flip one bit of a good blob. The fixed
    // seed makes all 20,000 rounds the same on every run.
    std::mt19937 rng(20);
    const std::string good = blob_of(sample_candidate());
    int accepted = 0;
    for (int i = 0; i < 20000; i++) {
        std::string b;
        if (i % 2 == 0) {
            b.resize(rng() % 96);
            for (char& ch : b) ch = static_cast<char>(rng());
        } else {
            b = good;
            b[rng() % b.size()] ^= static_cast<char>(1u << (rng() % 8));
        }
        P2P_CANDIDATE out;
        if (p2p::p2p_candidate_read(b.data(), b.size(), &out) == 0) {
            accepted++;
            // What is accepted writes back to the same bytes, except the
            // reserved field, which is not read.
            std::string again = blob_of(out);
            // From offset 2 on, the bytes must match: the writer gives back unchanged every value
            // the reader accepted.
            EXPECT_EQ(again.substr(2), b.substr(2));
        }
    }
    // A flip that lands in the address, port, preference or generation keeps the layout intact, so
    // some of the odd rounds must be accepted.
    EXPECT_GT(accepted, 0) << "flips in the numbers leave valid candidates";
}

TEST(LocalNetworks, LoopbackAndUnsetAddressesAreSkipped) {
    using platform::NetAdapter;
    struct Case {
        const char* what;
        std::vector<NetAdapter> adapters;
        std::vector<std::uint32_t> networks;
    };
    const NetAdapter lo{"lo", 0x7f000001, true, true};
    const NetAdapter eth{"eth0", 0x0a000002, false, true};
    const NetAdapter wlan{"wlan0", 0xc0a80105, false, true};
    const NetAdapter unset{"eth1", 0, false, true};
    const Case cases[] = {
        {"only loopback", {lo}, {}},
        {"loopback and one network", {lo, eth}, {0x0a000002}},
        {"an adapter at 0.0.0.0", {unset, eth}, {0x0a000002}},
        {"two networks in list order", {wlan, lo, eth}, {0xc0a80105, 0x0a000002}},
        {"one address listed twice", {eth, eth}, {0x0a000002}},
        {"nothing", {}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(p2p::p2p_local_networks(c.adapters), c.networks) << c.what;
}

// --------------------------------------------------------------------- STUN

TEST(StunMessage, ANewMessageHasTheZeroTransactionUntilItIsDrawn) {
    // A new message's transaction is sixteen '0' characters. stun_new_transaction replaces it with
    // 16 characters that differ from those.
    p2p::STUN_MESSAGE m;
    EXPECT_EQ(m.transaction, "0000000000000000");
    p2p::stun_new_transaction(&m);
    EXPECT_EQ(m.transaction.size(), 16u);
    EXPECT_NE(m.transaction, "0000000000000000");
}

TEST(StunMessage, RequestAndResponsesReadBack) {
    p2p::STUN_MESSAGE req;
    req.type = p2p::STUN_BINDING_REQUEST;
    p2p::stun_new_transaction(&req);
    req.has_username = true;
    req.username = "abcdefghijklmnopqrstuvwxyz012345";
    req.has_password = true;
    req.password = "pw";  // padded to 4 on the wire
    // The two-byte password is padded on the wire, so the message's size is a multiple of 4. It
    // still reads back as "pw", without the padding.
    std::string bytes = p2p::stun_write(req);
    EXPECT_EQ(bytes.size() % 4, 0u);
    p2p::STUN_MESSAGE back;
    ASSERT_EQ(p2p::stun_read(bytes.data(), bytes.size(), &back), 0);
    EXPECT_EQ(back.type, p2p::STUN_BINDING_REQUEST);
    EXPECT_EQ(back.transaction, req.transaction);
    EXPECT_EQ(back.username, req.username);
    EXPECT_EQ(back.password, "pw");

    p2p::STUN_MESSAGE ok;
    ok.type = p2p::STUN_BINDING_RESPONSE;
    ok.has_mapped = true;
    ok.mapped = {0xc6120102, 40001};
    bytes = p2p::stun_write(ok);
    ASSERT_EQ(p2p::stun_read(bytes.data(), bytes.size(), &back), 0);
    EXPECT_TRUE(back.has_mapped);
    EXPECT_EQ(back.mapped.ip, 0xc6120102u);
    EXPECT_EQ(back.mapped.port, 40001);
}

TEST(StunMessage, ErrorResponsesCarryTheReasonPhrases) {
    const std::pair<int, const char*> table[] = {
        {400, "BAD REQUEST"},
        {401, "UNAUTHORIZED"},
        {420, "UNKNOWN ATTRIBUTE"},
        {430, "STALE CREDENTIALS"},
        {431, "INTEGRITY CHECK FAILURE"},
        {432, "MISSING USERNAME"},
        {433, "USE TLS"},
        {500, "SERVER ERROR"},
        {600, "GLOBAL FAILURE"},
    };
    // Each code's phrase survives a write and a read inside an error response. 404 is not in the
    // table, and its phrase is empty.
    for (const auto& [code, phrase] : table) {
        EXPECT_STREQ(p2p::stun_reason(code), phrase);
        p2p::STUN_MESSAGE e;
        e.type = p2p::STUN_BINDING_ERROR_RESPONSE;
        e.error_code = code;
        e.reason = p2p::stun_reason(code);
        std::string bytes = p2p::stun_write(e);
        p2p::STUN_MESSAGE back;
        ASSERT_EQ(p2p::stun_read(bytes.data(), bytes.size(), &back), 0) << code;
        EXPECT_EQ(back.error_code, code);
        EXPECT_EQ(back.reason, phrase);
    }
    EXPECT_STREQ(p2p::stun_reason(404), "");
}

TEST(StunMessage, MalformedMessagesAreRejected) {
    p2p::STUN_MESSAGE ok;
    ok.type = p2p::STUN_BINDING_RESPONSE;
    ok.has_mapped = true;
    ok.mapped = {0x7f000001, 9};
    const std::string good = p2p::stun_write(ok);  // 20 + 4 + 8 bytes
    auto with = [&](std::size_t at, const std::string& bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // The length field at offset 2 says 12. The values 13 and 11 disagree with the datagram; an
    // attribute length of 9 at offset 22 is longer than the 8 value bytes; offset 25 holds the
    // mapped address's family; and the last case pairs a length of 13 with a single extra byte,
    // too short for an attribute header.
    const Case cases[] = {
        {"shorter than the header", good.substr(0, 19)},
        {"length field longer than the datagram", with(2, std::string("\0\x0d", 2))},
        {"length field shorter than the datagram", with(2, std::string("\0\x0b", 2))},
        {"attribute length past the end", with(22, std::string("\0\x09", 2))},
        {"mapped address of 4 bytes", with(22, std::string("\0\x04", 2)).substr(0, 28)},
        {"mapped address of family 2", with(25, std::string("\x02", 1))},
        {"type with the top bits set", with(0, std::string("\xc1\x01", 2))},
        {"a lone attribute byte", with(2, std::string("\0\x0d", 2)) + "x"},
    };
    for (const Case& c : cases) {
        p2p::STUN_MESSAGE out;
        EXPECT_EQ(p2p::stun_read(c.bytes.data(), c.bytes.size(), &out), -1) << c.what;
    }
    // Error codes outside the classes 1..6 or numbers past 99.
    for (auto [cls, number] : {std::pair{0, 1}, {7, 0}, {4, 100}}) {
        // A 20-byte header built by hand: the type, a length of 8, then 16 bytes of transaction.
        // The one attribute is an error code of 4 bytes: two zero bytes, the class and the number.
        P2pWriter w;
        w.u16(p2p::STUN_BINDING_ERROR_RESPONSE);
        w.u16(8);
        std::string b = w.bytes() + std::string(16, 'x');
        P2pWriter a;
        a.u16(p2p::STUN_ATTR_ERROR_CODE);
        a.u16(4);
        a.u16(0);
        a.u8(static_cast<std::uint8_t>(cls));
        a.u8(static_cast<std::uint8_t>(number));
        b += a.bytes();
        p2p::STUN_MESSAGE out;
        EXPECT_EQ(p2p::stun_read(b.data(), b.size(), &out), -1) << cls << " " << number;
    }
}

TEST(StunMessage, UnknownAttributesAreListedOnlyWhenTheyMustBeUnderstood) {
    // Two attributes of 8 bytes each make the length of 16. Types below 0x8000 must be understood,
    // so only 0x0025 is listed and the optional 0x8022 is passed over.
    P2pWriter w;
    w.u16(p2p::STUN_BINDING_REQUEST);
    w.u16(16);
    std::string b = w.bytes() + std::string(16, 't');
    P2pWriter a;
    a.u16(0x0025);  // comprehension-required, unknown here
    a.u16(4);
    a.u32(0);
    a.u16(0x8022);  // optional
    a.u16(4);
    a.u32(0);
    b += a.bytes();
    p2p::STUN_MESSAGE out;
    ASSERT_EQ(p2p::stun_read(b.data(), b.size(), &out), 0);
    EXPECT_EQ(out.unknown, std::vector<std::uint16_t>{0x0025});
}

// ---------------------------------------------------------- connection state

TEST(ConnectionState, ErrorAnswersTimeOutTheConnectionUnlessTheCodeIsRecoverable) {
    // The codes the connection recovers from are 401, 420, 430 and 500. Any other code times out a
    // writable connection and returns P2P_CONN_TIMED_OUT.
    const std::pair<int, P2P_WRITE_STATE> table[] = {
        {401, P2P_WRITE_STATE::writable}, {420, P2P_WRITE_STATE::writable},
        {430, P2P_WRITE_STATE::writable}, {500, P2P_WRITE_STATE::writable},
        {400, P2P_WRITE_STATE::timeout},  {431, P2P_WRITE_STATE::timeout},
        {432, P2P_WRITE_STATE::timeout},  {433, P2P_WRITE_STATE::timeout},
        {600, P2P_WRITE_STATE::timeout},
    };
    for (const auto& [code, state] : table) {
        p2p::ConnectionState c(0);
        c.ping_sent(0, "a");
        ASSERT_EQ(c.answered(20, "a"), p2p::P2P_CONN_BECAME_WRITABLE);
        c.ping_sent(100, "b");
        unsigned flags = c.error_answered(120, "b", code);
        EXPECT_EQ(c.write_state(), state) << code;
        EXPECT_EQ(flags, state == P2P_WRITE_STATE::timeout ? p2p::P2P_CONN_TIMED_OUT : 0u) << code;
    }
    // An error answer to a check never sent changes nothing.
    p2p::ConnectionState c(0);
    EXPECT_EQ(c.error_answered(10, "never", 400), 0u);
    EXPECT_EQ(c.write_state(), P2P_WRITE_STATE::init);
}

TEST(ConnectionState, UnansweredChecksMakeAWritableConnectionUnreliableThenTimeOut) {
    p2p::ConnectionState c(0);
    c.ping_sent(0, "first");
    c.answered(40, "first");  // rtt 40 ms: ping time-out 100 ms
    EXPECT_EQ(c.ping_timeout(), 100u);
    for (int i = 1; i <= 5; i++)
        c.ping_sent(1000 * static_cast<std::uint64_t>(i), std::to_string(i));
    // Five unanswered, the fifth long past its time-out, but the oldest only
    // 5,000 ms old: still writable.
    EXPECT_EQ(c.update(6000), 0u);
    // Becoming unreliable needs two things: the oldest of the five unanswered checks more than
    // 5,000 ms old, and the fifth past the ping time-out. At 6,001 the check sent at 1,000 is
    // 5,001 ms old.
    EXPECT_EQ(c.update(6001), p2p::P2P_CONN_BECAME_UNRELIABLE);
    EXPECT_EQ(c.write_state(), P2P_WRITE_STATE::unreliable);
    EXPECT_EQ(c.update(16000), 0u);
    // The time-out comes once the oldest unanswered check is more than 15,000 ms old: 16,001 minus
    // 1,000.
    EXPECT_EQ(c.update(16001), p2p::P2P_CONN_TIMED_OUT);
    // Any answer brings it back.
    EXPECT_EQ(c.answered(16100, "5"), p2p::P2P_CONN_BECAME_WRITABLE);
    EXPECT_EQ(c.unanswered(), 0u);
}

TEST(ConnectionState, TheFifthCheckMustBeOlderThanThePingTimeOut) {
    p2p::ConnectionState c(0);
    c.ping_sent(0, "first");
    c.answered(1000, "first");  // rtt 1,000 ms: ping time-out 2,000 ms
    EXPECT_EQ(c.ping_timeout(), 2000u);
    for (int i = 0; i < 5; i++)
        c.ping_sent(2000 + 1000 * static_cast<std::uint64_t>(i), std::to_string(i));
    // Oldest 2000 (> 5,000 ms ago from 7,001), fifth 6000: 1,001 ms old, not
    // yet past 2,000.
    EXPECT_EQ(c.update(7001), 0u);
    // At 8,001 the check sent at 6,000 is 2,001 ms old and past the 2,000 ms time-out, so the
    // connection becomes unreliable.
    EXPECT_EQ(c.update(8001), p2p::P2P_CONN_BECAME_UNRELIABLE);
}

TEST(ConnectionState, PingTimeOutIsTwiceTheRoundTripWithinItsBounds) {
    const std::pair<std::uint64_t, std::uint64_t> table[] = {
        {10, 100}, {50, 100}, {700, 1400}, {1500, 3000}, {2500, 3000}};
    // With no round trip measured the time-out is 3,000; after one answer it is twice the round
    // trip, at least 100 and at most 3,000.
    for (const auto& [rtt, timeout] : table) {
        p2p::ConnectionState c(0);
        EXPECT_EQ(c.ping_timeout(), 3000u) << "no round trip known";
        c.ping_sent(0, "x");
        c.answered(rtt, "x");
        EXPECT_EQ(c.ping_timeout(), timeout) << rtt;
    }
}

TEST(ConnectionState, ThirtySecondsOfSilenceMakeItUnreadableOnce) {
    p2p::ConnectionState c(0);
    c.received(1000);
    EXPECT_TRUE(c.readable());
    EXPECT_EQ(c.update(30999), 0u);
    // Unreadable exactly 30,000 ms after the last datagram, reported once until a new datagram
    // resets the count.
    EXPECT_EQ(c.update(31000), p2p::P2P_CONN_BECAME_UNREADABLE);
    EXPECT_FALSE(c.readable());
    EXPECT_EQ(c.update(50000), 0u) << "told once";
    c.received(50001);
    EXPECT_TRUE(c.readable());
    EXPECT_EQ(c.update(80001), p2p::P2P_CONN_BECAME_UNREADABLE);
}

TEST(ConnectionState, APairNeverAnsweredTimesOut) {
    p2p::ConnectionState c(0);
    // None of these checks is answered. Since the pair was never writable, update reports nothing
    // until the time-out at 15,001 ms.
    for (std::uint64_t t = 0; t <= 15000; t += 200) {
        c.ping_sent(t, std::to_string(t));
        EXPECT_EQ(c.update(t), 0u) << t;
    }
    EXPECT_EQ(c.update(15001), p2p::P2P_CONN_TIMED_OUT);
    EXPECT_LE(c.unanswered(), p2p::P2P_PINGS_KEPT);
}

// ------------------------------------------------ the manager and the relay

// A manager with no server behind it: relay blobs are posted by the test and
// the blobs it sends are collected.
class Discovery : public ::testing::Test {
  protected:
    void SetUp() override {
        // The log is opened before any manager exists, so the manager's lines land in log_ where
        // log_count reads them.
        acl_msg_open(log_.c_str(), "log");
        acl_debug_init("74:4");
        // The sink is a bound loopback socket that the test never reads: checks sent to candidates
        // naming it get no answer.
        ASSERT_EQ(sink_.open(), 0);
        ASSERT_EQ(sink_.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(sink_.local_addr(&sink_addr_), 0);
        // Every test starts with a default config. start replaces the manager when a test needs
        // other bounds or seams.
        start({});
    }
    void TearDown() override {
        // The manager is destroyed before the log closes, so its last lines are still written.
        manager_.reset();
        acl_debug_end();
        acl_msg_close();
    }

    // A new manager in place of the last, with `config`'s bounds and seams.
    void start(p2p::PEER_MANAGER_CONFIG config) {
        // The old manager is destroyed before the new one is built, so two managers never run at
        // once.
        manager_.reset();
        // Nothing answers there: the STUN port never learns an address.
        config.stun_ip = p2p_test::random_loopback_endpoint().ip;
        // The manager's thread calls this while the test reads sent_, hence the lock. Every blob
        // is recorded and reported as sent.
        config.send_relay = [this](std::uint32_t peer, const std::string& blob) {
            std::lock_guard<std::mutex> lock(mu_);
            sent_.emplace_back(peer, blob);
            return 0;
        };
        // Two adapters: lo, and test0 at 127.0.1.1. Unlike lo, test0 is kept as a local network,
        // and AChannelThisSideOpenedTakesThePeersFirstGeneration expects this side's plain
        // candidate at its address.
        config.adapters = [](std::vector<platform::NetAdapter>* out) {
            *out = {{"lo", 0x7f000001, true, true}, {"test0", 0x7f000001 + 0x0100, false, true}};
            return 0;
        };
        manager_ = std::make_unique<p2p::PeerManager>(std::move(config), &events_);
    }
    // A candidate naming a socket of the test, where checks go unanswered.
    std::string candidate_for_sink(std::uint32_t generation = 1) {
        P2P_CANDIDATE c = sample_candidate(sink_addr_.port, generation);
        c.addr.ip = sink_addr_.ip;
        return blob_of(c);
    }
    // Posts the blob, then settles.
    void post_and_settle(std::uint32_t from, const std::string& blob) {
        manager_->post_relay(from, blob);
        settle();
    }
    // Posts a valid candidate of a marker peer and waits until the marker's
    // channel holds it: blobs are handled in order, so every blob posted
    // before has been handled by then. The marker's channel is one this side
    // asked for, so it takes nothing of the bounds on the others.
    void settle() {
        // Markers count from 900,000, above every peer id the tests post, so each settle has a
        // channel of its own.
        const std::uint32_t marker = next_marker_++;
        // Linking first makes the marker a channel this side asked for before its candidate
        // arrives.
        manager_->link_to(marker);
        manager_->post_relay(marker, candidate_for_sink());
        ASSERT_TRUE(tarvo_test::wait_until(
            [&] { return !manager_->view(marker).remote_candidates.empty(); }));
    }
    int sent_to(std::uint32_t peer) {
        std::lock_guard<std::mutex> lock(mu_);
        int n = 0;
        for (const auto& s : sent_) n += s.first == peer;
        return n;
    }
    std::size_t channels_among(std::uint32_t first, std::uint32_t n) {
        std::size_t made = 0;
        // Counts, for each id in [first, first + n), whether view reports a channel.
        for (std::uint32_t id = first; id < first + n; id++) made += manager_->view(id).exists;
        return made;
    }
    int log_count(const std::string& what) { return p2p_test::occurrences(log_, what); }

    tarvo_test::TempDir dir_;
    const std::string log_ = dir_.file("p2p.log");
    p2p_test::RecordingEvents events_;
    platform::UdpSocket sink_;
    platform::UdpAddr sink_addr_;
    std::mutex mu_;
    std::vector<std::pair<std::uint32_t, std::string>> sent_;
    std::unique_ptr<p2p::PeerManager> manager_;
    std::uint32_t next_marker_ = 900000;
};

TEST_F(Discovery, OnlyAUsableCandidateCreatesAChannel) {
    struct Case {
        const char* what;
        std::string blob;
        bool channel;
    };
    // changed applies one edit to a copy of sample_candidate and returns the edited copy's blob.
    auto changed = [](auto change) {
        P2P_CANDIDATE c = sample_candidate();
        change(c);
        return blob_of(c);
    };
    const std::string good = blob_of(sample_candidate());
    const Case cases[] = {
        {"port 0", changed([](P2P_CANDIDATE& c) { c.addr.port = 0; }), false},
        {"address 0", changed([](P2P_CANDIDATE& c) { c.addr.ip = 0; }), false},
        {"another protocol", changed([](P2P_CANDIDATE& c) { c.protocol = "tcp"; }), false},
        {"multicast", changed([](P2P_CANDIDATE& c) { c.addr.ip = 0xe0000001; }), false},
        {"broadcast", changed([](P2P_CANDIDATE& c) { c.addr.ip = 0xffffffff; }), false},
        {"a username longer than a check holds",
         changed([](P2P_CANDIDATE& c) { c.username.assign(p2p::P2P_CREDENTIAL_MAX + 1, 'u'); }),
         false},
        {"truncated", good.substr(0, good.size() - 1), false},
        {"random bytes", std::string("\x13\x88 not a candidate at all"), false},
        {"empty", "", false},
        {"the protocol in capitals", changed([](P2P_CANDIDATE& c) { c.protocol = "UDP"; }), true},
        {"credentials of 0 bytes", changed([](P2P_CANDIDATE& c) { c.username = c.password = ""; }),
         true},
        {"credentials of 100 bytes",
         changed([](P2P_CANDIDATE& c) { c.username = c.password = std::string(100, 'c'); }), true},
        {"loopback, the session server being on loopback too",
         changed([](P2P_CANDIDATE& c) { c.addr.ip = 0x7f000001; }), true},
        {"a usable candidate", good, true},
    };
    // Peers are numbered from 101 in case order. 102 is address 0, 103 the tcp candidate, 104 the
    // multicast one and 106 the long username, the ids the log checks name; 115 is the last case,
    // the usable one.
    std::uint32_t peer = 100;
    for (const Case& c : cases) {
        peer++;
        post_and_settle(peer, c.blob);
        EXPECT_EQ(manager_->view(peer).exists, c.channel) << c.what;
        // A channel sends this side's candidates back; no channel, no blob.
        if (!c.channel) {
            EXPECT_EQ(sent_to(peer), 0) << c.what;
        }
    }
    // The blob to peer 115 is sent on the manager's thread, so the test polls for it.
    EXPECT_TRUE(tarvo_test::wait_until([&] { return sent_to(peer) >= 1; }))
        << "the new channel sent its plain candidate";
    // A refusal says why.
    EXPECT_EQ(log_count("of 102 refused: an unspecified address"), 1);
    EXPECT_EQ(log_count("of 103 refused: not a UDP candidate"), 1);
    EXPECT_EQ(log_count("of 104 refused: a multicast address"), 1);
    EXPECT_EQ(log_count("of 106 refused: a username too long"), 1);
}

TEST_F(Discovery, SameGenerationAddsANewGenerationReplacesALateOneIsDropped) {
    const std::uint32_t peer = 7;
    post_and_settle(peer, blob_of(sample_candidate(40000, 5)));
    p2p::PEER_CHANNEL_VIEW first = manager_->view(peer);
    ASSERT_TRUE(first.exists);
    EXPECT_EQ(first.remote_generation, 5u);

    // Port 40001 at the same generation 5 becomes a second candidate of the same channel.
    post_and_settle(peer, blob_of(sample_candidate(40001, 5)));
    p2p::PEER_CHANNEL_VIEW added = manager_->view(peer);
    EXPECT_EQ(added.link, first.link) << "same channel";
    EXPECT_EQ(added.remote_candidates.size(), 2u);
    EXPECT_EQ(events_.closed(peer), 0);

    // The same candidate again (a resend) adds nothing.
    post_and_settle(peer, blob_of(sample_candidate(40001, 5)));
    EXPECT_EQ(manager_->view(peer).remote_candidates.size(), 2u);

    // Generation 6 builds a new channel holding only the new candidate. The old channel is closed,
    // reported and deleted.
    post_and_settle(peer, blob_of(sample_candidate(40002, 6)));
    p2p::PEER_CHANNEL_VIEW replaced = manager_->view(peer);
    EXPECT_NE(replaced.link, first.link);
    EXPECT_EQ(replaced.remote_generation, 6u);
    ASSERT_EQ(replaced.remote_candidates.size(), 1u);
    EXPECT_EQ(replaced.remote_candidates[0].addr.port, 40002);
    // It keeps the generation its own candidates went out with, so the peer
    // adds them rather than replacing its channel in turn.
    EXPECT_EQ(replaced.local_generation, first.local_generation);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return events_.closed(peer) == 1; }));
    EXPECT_EQ(log_count("P2P Session delete 7"), 1);

    // A candidate of generation 5 that comes late is dropped.
    post_and_settle(peer, blob_of(sample_candidate(40003, 5)));
    p2p::PEER_CHANNEL_VIEW after = manager_->view(peer);
    EXPECT_EQ(after.link, replaced.link);
    EXPECT_EQ(after.remote_candidates.size(), 1u);
    // The candidate at 40002 is logged once, when it arrives.
    EXPECT_EQ(log_count("recv remote candidate is 10.0.0.2:40002 performance = 100"), 1);
}

TEST_F(Discovery, AChannelKeepsABoundedNumberOfRemoteCandidates) {
    // Posts MAX + 5 distinct ports at one generation. The settle blob repeats port 41000, which
    // adds nothing, so the count shows the cap.
    for (std::uint16_t i = 0; i < p2p::P2P_REMOTE_CANDIDATES_MAX + 5; i++)
        manager_->post_relay(8,
                             blob_of(sample_candidate(static_cast<std::uint16_t>(41000 + i), 3)));
    post_and_settle(8, blob_of(sample_candidate(41000, 3)));
    EXPECT_EQ(manager_->view(8).remote_candidates.size(), p2p::P2P_REMOTE_CANDIDATES_MAX);
}

TEST_F(Discovery, AChannelThisSideOpenedTakesThePeersFirstGeneration) {
    p2p::PeerLink* link = manager_->link_to(9);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(manager_->link_to(9), link) << "found, not made again";
    EXPECT_FALSE(link->ready());
    // Before any check has been answered, the link is not ready and refuses data with -1.
    EXPECT_EQ(link->send_data(reinterpret_cast<const std::uint8_t*>("\3"), 1), -1);
    // On a channel this side opened, the peer's first generation is simply adopted: no
    // replacement, no close event.
    post_and_settle(9, blob_of(sample_candidate(40000, 77)));
    p2p::PEER_CHANNEL_VIEW v = manager_->view(9);
    EXPECT_EQ(v.link, link);
    EXPECT_EQ(v.remote_generation, 77u);
    EXPECT_EQ(events_.closed(9), 0);
    // Its own candidate (the plain port on the adapter that is not loopback)
    // went out with the generation it drew.
    ASSERT_TRUE(tarvo_test::wait_until([&] { return sent_to(9) >= 1; }));
    std::lock_guard<std::mutex> lock(mu_);
    auto to_peer =
        std::find_if(sent_.begin(), sent_.end(), [](const auto& s) { return s.first == 9; });
    P2P_CANDIDATE mine;
    ASSERT_EQ(p2p::p2p_candidate_read(to_peer->second.data(), to_peer->second.size(), &mine), 0);
    EXPECT_EQ(mine.generation, v.local_generation);
    EXPECT_EQ(mine.addr.ip, 0x7f000101u);
    EXPECT_EQ(mine.preference, p2p::P2P_PREF_PLAIN);
}

// The next fetch from the same peer finds the channel its last one left.
TEST_F(Discovery, TheLastUserLeavesTheChannelForTheNext) {
    p2p::PeerLink* link = manager_->link_to(12);
    link->add_user();
    link->add_user();
    link->release_user();
    link->release_user();
    link->release_user();                // one more than added: nothing to give back
    std::this_thread::sleep_for(200ms);  // several ticks
    EXPECT_EQ(manager_->view(12).link, link);
    EXPECT_EQ(manager_->view(12).users, 0);
    EXPECT_EQ(events_.closed(12), 0);
    // The same link comes back; no new channel is made.
    EXPECT_EQ(manager_->link_to(12), link);
}

// Peers the session server relays for can make this side open ports and
// check the addresses they name. 1,000 invented peer ids, each naming a
// loopback sink: only the bounded number of channels is made, while the
// channels this side asks for are made as before.
class DiscoveryBounds : public Discovery {
  protected:
    void SetUp() override {
        // The clock goes in before the base SetUp builds the manager, and TearDown clears it only
        // after the manager is gone, so the manager never sees the clock change while it runs.
        p2p_set_clock(test_clock);
        Discovery::SetUp();
    }
    void TearDown() override {
        Discovery::TearDown();
        p2p_set_clock(nullptr);
    }
    // Relays a candidate from each of `n` invented peers from `first` on, and
    // settles.
    void flood(std::uint32_t first, std::uint32_t n) {
        // Every blob is posted before a single settle. The marker, handled after them all, shows
        // that each one has been decided.
        for (std::uint32_t id = first; id < first + n; id++)
            manager_->post_relay(id, candidate_for_sink());
        settle();
    }
};

TEST_F(DiscoveryBounds, AtMostEightChannelsThisSideDidNotAskForAreMadeInAMinute) {
    flood(1, 1000);
    // Of the 1,000 peers this side did not ask for, only P2P_UNASKED_CHANNELS_PER_MINUTE get a
    // channel within the same minute.
    EXPECT_EQ(channels_among(1, 1000), p2p::P2P_UNASKED_CHANNELS_PER_MINUTE);
    // Every channel has a plain port and a STUN port: the markers' included.
    EXPECT_LE(manager_->port_count(), 2 * (p2p::P2P_UNASKED_CHANNELS_PER_MINUTE + 1));
    // Each refused peer leaves this line in the log; with eight channels made, that is 992 lines,
    // checked as at least 900.
    EXPECT_GE(log_count("channels this side did not ask for made in the last minute"), 900);
    EXPECT_FALSE(manager_->view(1).asked);

    // The channels this side asks for are not bounded by them.
    for (std::uint32_t id = 5000; id < 5020; id++) manager_->link_to(id);
    // link_to makes its channel at once, so twenty new ids give twenty channels without a settle.
    EXPECT_EQ(channels_among(5000, 20), 20u);
    // A peer's channel this side asks for stops counting against them.
    manager_->link_to(1);
    // link_to on peer 1, one of the peers this side did not ask for, now marks that peer as asked.
    EXPECT_TRUE(manager_->view(1).asked);

    // A minute later the next ones get in.
    g_now += 60000;
    // Sixty seconds on the test clock later, the next 1,000 peers get their own quota.
    flood(2001, 1000);
    EXPECT_EQ(channels_among(2001, 1000), p2p::P2P_UNASKED_CHANNELS_PER_MINUTE);
}

TEST_F(DiscoveryBounds, AtMostThirtyTwoChannelsThisSideDidNotAskForAreOpen) {
    p2p::PEER_MANAGER_CONFIG config;
    // With the per-minute bound lifted, only the total bound on open channels limits these peers.
    config.unasked_channels_per_minute = 100000;  // the bound in total alone
    start(std::move(config));
    flood(1, 1000);
    EXPECT_EQ(channels_among(1, 1000), p2p::P2P_UNASKED_CHANNELS);
    EXPECT_GE(log_count("channels this side did not ask for are open"), 900);
    // A new generation of a peer with a channel replaces it: no channel more.
    std::uint32_t open = 0;
    // The first id that has a channel is found by search; the test does not fix which peers got
    // in.
    for (std::uint32_t id = 1; id <= 1000 && open == 0; id++)
        if (manager_->view(id).exists) open = id;
    p2p::PeerLink* before = manager_->view(open).link;
    manager_->post_relay(open, candidate_for_sink(2));
    // The single peer 3001 serves as the settle after the new generation. It lies outside the
    // range counted below.
    flood(3001, 1);
    EXPECT_EQ(manager_->view(open).remote_generation, 2u);
    EXPECT_NE(manager_->view(open).link, before);
    EXPECT_EQ(channels_among(1, 1000), p2p::P2P_UNASKED_CHANNELS);
    // A channel this side asks for is made all the same.
    manager_->link_to(4000);
    EXPECT_TRUE(manager_->view(4000).exists);
}

TEST_F(DiscoveryBounds, PortsLeaveTheDescriptorReserveToTheProxy) {
    // left stays wherever the test puts it: the callback reads it and nothing counts it down.
    std::atomic<long> left{p2p::P2P_DESCRIPTOR_RESERVE + 1};
    p2p::PEER_MANAGER_CONFIG config;
    config.descriptors_left = [&] { return left.load(); };
    start(std::move(config));
    manager_->link_to(1);
    ASSERT_TRUE(tarvo_test::wait_until([&] { return manager_->port_count() == 2; }))
        << "a plain port and a STUN port";
    // At exactly the reserve, both of peer 2's ports are refused, yet peer 2 still gets its link
    // and the port count stays at 2.
    left = p2p::P2P_DESCRIPTOR_RESERVE;
    manager_->link_to(2);
    EXPECT_TRUE(tarvo_test::wait_until([&] {
        return log_count("P2P Session 2: no stun port, the descriptors left are kept") == 1;
    }));
    EXPECT_EQ(log_count("P2P Session 2: no plain port, the descriptors left are kept"), 1);
    EXPECT_TRUE(manager_->view(2).exists) << "a link is always given";
    EXPECT_EQ(manager_->port_count(), 2u);
}

TEST(DiscoveryLoopback, LoopbackCandidatesOnlyWhileTheSessionServerIsOnLoopback) {
    for (bool server_on_loopback : {false, true}) {
        p2p_test::RecordingEvents events;
        p2p::PEER_MANAGER_CONFIG config;
        // No STUN server at all stands for one off loopback: nothing is sent.
        config.stun_ip = server_on_loopback ? p2p_test::random_loopback_endpoint().ip : "";
        // No adapters at all, so the manager has no local networks of its own.
        config.adapters = [](std::vector<platform::NetAdapter>* out) {
            *out = {};
            return 0;
        };
        p2p::PeerManager manager(std::move(config), &events);
        P2P_CANDIDATE c = sample_candidate(40000);
        c.addr.ip = 0x7f000001;
        manager.post_relay(3, blob_of(c));
        // The marker: off loopback only where no port exists to check it.
        P2P_CANDIDATE marker = sample_candidate(40001);
        if (server_on_loopback) marker.addr.ip = 0x7f000001;
        manager.link_to(4);
        manager.post_relay(4, blob_of(marker));
        ASSERT_TRUE(
            tarvo_test::wait_until([&] { return !manager.view(4).remote_candidates.empty(); }));
        // Blobs are handled in order, so once the marker's candidate is held, peer 3's has been
        // decided. It is accepted only in the round where stun_ip is on loopback.
        EXPECT_EQ(manager.view(3).exists, server_on_loopback) << server_on_loopback;
    }
}

// ------------------------------------------------- checks on the wire

// A channel on its own: one plain port on 127.0.0.1, no STUN server, its
// datagrams read by the test and handed to it; events counted.
class FakeHost : public p2p::ChannelHost {
  public:
    // A host with no threads of its own: the test drives the channel, keeps time in now_ and
    // counts what the channel reports.
    std::mutex& mutex() override { return mu_; }
    std::uint64_t now() override { return now_; }
    std::vector<std::uint32_t> local_networks() override { return {0x7f000001}; }
    const platform::UdpAddr* stun_server() override { return nullptr; }
    void send_relay(std::uint32_t, std::string) override { relayed++; }
    bool port_allowed() override { return true; }
    void ready_changed(p2p::P2PSession*) override { ready_changes++; }
    void peer_data(p2p::P2PSession*, std::string) override { data++; }
    void port_opened(p2p::P2PSession*, p2p::PeerPort*) override {}
    void port_closing(p2p::PeerPort*) override {}
    // The channel is closed at once, on the caller's thread.
    void close_channel(p2p::P2PSession* ch) override { ch->close(); }

    std::uint64_t now_ = 1000;
    int relayed = 0, ready_changes = 0, data = 0;

  private:
    std::mutex mu_;
};

class PeerChecks : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(peer_.open(), 0);
        ASSERT_EQ(peer_.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(peer_.local_addr(&peer_addr_), 0);
        // start opens the port synchronously, so ports() can be read right after it.
        channel_.start();
        ASSERT_EQ(channel_.ports().size(), 1u);
        port_ = channel_.ports()[0].get();
        remote_.addr = peer_addr_;
        remote_.username = "remoteusername00";
        remote_.password = "remotepassword00";
        channel_.add_remote_candidate(remote_);
    }

    // The next STUN message the test's peer socket receives.
    p2p::STUN_MESSAGE peer_receive() {
        // EXPECT rather than ASSERT, because this helper returns a value.
        p2p::STUN_MESSAGE m;
        char buf[2048];
        EXPECT_EQ(peer_.wait_readable(2000), 1);
        long n = peer_.recv(buf, sizeof(buf));
        EXPECT_EQ(p2p::stun_read(buf, static_cast<std::size_t>(n), &m), 0);
        return m;
    }
    void peer_send(const p2p::STUN_MESSAGE& m) {
        std::string b = p2p::stun_write(m);
        peer_.send_to(b.data(), b.size(), port_->address);
    }
    // Hands what reached the channel's port to the channel.
    void channel_receive() {
        // The test plays the channel's I/O loop: it reads one datagram from the port and hands it
        // on together with its sender.
        char buf[2048];
        ASSERT_EQ(port_->sock.wait_readable(2000), 1);
        platform::UdpAddr from;
        long n = port_->sock.recv(buf, sizeof(buf), &from);
        channel_.on_datagram(port_, reinterpret_cast<const std::uint8_t*>(buf),
                             static_cast<std::size_t>(n), from);
    }
    // at(0) throws if the channel has made no pair.
    const p2p::CandidatePair& connection() { return *channel_.connections().at(0); }

    FakeHost host_;
    // host_ is declared before channel_, so it is built first and destroyed last, outliving the
    // channel it is given to.
    p2p::P2PSession channel_{host_, 7, 1};
    platform::UdpSocket peer_;
    platform::UdpAddr peer_addr_;
    p2p::PeerPort* port_ = nullptr;
    P2P_CANDIDATE remote_;
};

TEST_F(PeerChecks, ACheckCarriesBothUsernamesAndThePeersPasswordAndAnAnswerMakesTheLinkReady) {
    // tick sends the first check from the port to the remote candidate.
    channel_.tick();
    p2p::STUN_MESSAGE ping = peer_receive();
    EXPECT_EQ(ping.type, p2p::STUN_BINDING_REQUEST);
    // The check's username is the peer's followed by this channel's, and it carries the peer's
    // password.
    EXPECT_EQ(ping.username, remote_.username + channel_.username());
    EXPECT_EQ(ping.password, remote_.password);
    EXPECT_NE(ping.transaction, "0000000000000000");

    p2p::STUN_MESSAGE ok;
    ok.type = p2p::STUN_BINDING_RESPONSE;
    ok.transaction = ping.transaction;
    ok.has_mapped = true;
    ok.mapped = port_->address;
    // The answer arrives 30 ms after the check by the host clock, and that becomes the round trip.
    host_.now_ += 30;
    peer_send(ok);
    channel_receive();
    EXPECT_TRUE(connection().state.writable());
    EXPECT_EQ(connection().state.rtt(), 30u);
    EXPECT_TRUE(channel_.ready());
    // The first writable pair makes the channel ready, reported once, and becomes its best pair.
    EXPECT_EQ(host_.ready_changes, 1);
    EXPECT_EQ(channel_.best(), &connection());
}

TEST_F(PeerChecks, ErrorAnswersActOnTheConnectionByTheirCode) {
    const std::pair<int, P2P_WRITE_STATE> table[] = {
        {401, P2P_WRITE_STATE::writable}, {420, P2P_WRITE_STATE::writable},
        {430, P2P_WRITE_STATE::writable}, {500, P2P_WRITE_STATE::writable},
        {400, P2P_WRITE_STATE::timeout},  {432, P2P_WRITE_STATE::timeout},
        {600, P2P_WRITE_STATE::timeout},
    };
    for (const auto& [code, state] : table) {
        // Writable first, through an answer to a check.
        host_.now_ += 10000;
        // Each round moves the host clock on by 10 s, so every tick sends a new check.
        channel_.tick();
        p2p::STUN_MESSAGE ping = peer_receive();
        p2p::STUN_MESSAGE ok;
        ok.type = p2p::STUN_BINDING_RESPONSE;
        ok.transaction = ping.transaction;
        peer_send(ok);
        channel_receive();
        ASSERT_TRUE(connection().state.writable()) << code;

        host_.now_ += 10000;
        channel_.tick();
        ping = peer_receive();
        p2p::STUN_MESSAGE e;
        e.type = p2p::STUN_BINDING_ERROR_RESPONSE;
        e.transaction = ping.transaction;
        e.error_code = code;
        e.reason = p2p::stun_reason(code);
        peer_send(e);
        channel_receive();
        EXPECT_EQ(connection().state.write_state(), state) << code;
        // The channel is ready only while its one pair is writable.
        EXPECT_EQ(channel_.ready(), state == P2P_WRITE_STATE::writable) << code;
    }
}

TEST_F(PeerChecks, APortAnswersOnlyChecksWithItsChannelsCredentials) {
    struct Case {
        const char* what;
        std::function<void(p2p::STUN_MESSAGE&)> change;
        int error;  // 0: a success answer
    };
    // An incoming check names this channel's username first and the peer's second, the reverse of
    // the checks this channel sends.
    const std::string good_user = channel_.username() + remote_.username;
    const Case cases[] = {
        {"valid", [](p2p::STUN_MESSAGE&) {}, 0},
        {"no username", [](p2p::STUN_MESSAGE& m) { m.has_username = false; }, 432},
        {"another channel's username",
         [](p2p::STUN_MESSAGE& m) { m.username = "someoneelse00000" + m.username.substr(16); },
         401},
        {"only this channel's username",
         [&](p2p::STUN_MESSAGE& m) { m.username = channel_.username(); }, 401},
        {"wrong password", [](p2p::STUN_MESSAGE& m) { m.password = "guess"; }, 401},
        {"no password", [](p2p::STUN_MESSAGE& m) { m.has_password = false; }, 401},
        {"an attribute it must understand", [](p2p::STUN_MESSAGE& m) { m.unknown = {0x0025}; },
         420},
    };
    for (const Case& c : cases) {
        p2p::STUN_MESSAGE req;
        req.type = p2p::STUN_BINDING_REQUEST;
        p2p::stun_new_transaction(&req);
        req.has_username = true;
        req.username = good_user;
        req.has_password = true;
        req.password = channel_.password();
        c.change(req);
        std::string bytes = p2p::stun_write(req);
        if (!req.unknown.empty()) {
            // stun_write lists unknown types only in error answers: add one by hand.
            P2pWriter a;
            a.u16(0x0025);
            a.u16(0);
            bytes += a.bytes();
            // Only the low byte of the length field, at offsets 2 and 3, is rewritten; that holds
            // while the body stays under 256 bytes.
            bytes[3] = static_cast<char>(bytes.size() - 20);
        }
        peer_.send_to(bytes.data(), bytes.size(), port_->address);
        channel_receive();
        p2p::STUN_MESSAGE answer;
        // The channel's own checks may come first: skip them.
        do {
            answer = peer_receive();
        } while (answer.type == p2p::STUN_BINDING_REQUEST);
        // Every answer, success or error, carries the transaction of the check it answers.
        EXPECT_EQ(answer.transaction, req.transaction) << c.what;
        if (c.error == 0) {
            EXPECT_EQ(answer.type, p2p::STUN_BINDING_RESPONSE) << c.what;
            EXPECT_TRUE(answer.has_mapped);
            EXPECT_EQ(answer.mapped.port, peer_addr_.port) << "the address the check came from";
            EXPECT_TRUE(connection().state.readable()) << "a valid check is a sign of life";
        } else {
            EXPECT_EQ(answer.type, p2p::STUN_BINDING_ERROR_RESPONSE) << c.what;
            EXPECT_EQ(answer.error_code, c.error) << c.what;
            EXPECT_EQ(answer.reason, p2p::stun_reason(c.error)) << c.what;
        }
    }
}

// Another client may draw its credentials empty or long: its checks carry
// them, and this side's checks towards it carry them back.
TEST(PeerCredentials, APeerWithEmptyOrLongCredentialsIsCheckedAndAnswered) {
    for (std::size_t size : {std::size_t{0}, std::size_t{100}}) {
        FakeHost host;
        p2p::P2PSession channel(host, 7, 1);
        platform::UdpSocket peer;
        platform::UdpAddr peer_addr;
        ASSERT_EQ(peer.open(), 0);
        ASSERT_EQ(peer.bind({0x7f000001, 0}), 0);
        ASSERT_EQ(peer.local_addr(&peer_addr), 0);
        channel.start();
        ASSERT_EQ(channel.ports().size(), 1u);
        p2p::PeerPort* port = channel.ports()[0].get();
        P2P_CANDIDATE remote;
        remote.addr = peer_addr;
        remote.username.assign(size, 'u');
        remote.password.assign(size, 'p');
        channel.add_remote_candidate(remote);

        char buf[2048];
        auto peer_receive = [&](p2p::STUN_MESSAGE* m) {
            ASSERT_EQ(peer.wait_readable(2000), 1);
            long n = peer.recv(buf, sizeof(buf));
            ASSERT_EQ(p2p::stun_read(buf, static_cast<std::size_t>(n), m), 0);
        };
        channel.tick();
        p2p::STUN_MESSAGE ping;
        peer_receive(&ping);
        EXPECT_EQ(ping.type, p2p::STUN_BINDING_REQUEST) << size;
        // With credentials of 0 or of 100 bytes alike, the check carries the peer's username
        // before this channel's, and carries the peer's password.
        EXPECT_EQ(ping.username, remote.username + channel.username()) << size;
        EXPECT_TRUE(ping.has_password);
        EXPECT_EQ(ping.password, remote.password) << size;

        p2p::STUN_MESSAGE check;
        check.type = p2p::STUN_BINDING_REQUEST;
        p2p::stun_new_transaction(&check);
        check.has_username = true;
        // The peer's check names this channel's username first and uses this channel's password,
        // as PeerChecks does.
        check.username = channel.username() + remote.username;
        check.has_password = true;
        check.password = channel.password();
        const std::string bytes = p2p::stun_write(check);
        peer.send_to(bytes.data(), bytes.size(), port->address);
        ASSERT_EQ(port->sock.wait_readable(2000), 1);
        platform::UdpAddr from;
        long n = port->sock.recv(buf, sizeof(buf), &from);
        channel.on_datagram(port, reinterpret_cast<const std::uint8_t*>(buf),
                            static_cast<std::size_t>(n), from);
        p2p::STUN_MESSAGE answer;
        do {
            peer_receive(&answer);
        } while (answer.type == p2p::STUN_BINDING_REQUEST);
        EXPECT_EQ(answer.type, p2p::STUN_BINDING_RESPONSE) << size;
        EXPECT_EQ(answer.transaction, check.transaction);
    }
}

TEST_F(PeerChecks, DataMessagesAreTakenOnlyFromAPairsRemoteAddress) {
    const std::string data = p2p_test::sample_request(1, 0);
    // Sent from peer_'s address, the pair's remote end, so the data reaches the host.
    peer_.send_to(data.data(), data.size(), port_->address);
    channel_receive();
    EXPECT_EQ(host_.data, 1);
    platform::UdpSocket stranger;
    ASSERT_EQ(stranger.open(), 0);
    ASSERT_EQ(stranger.bind({0x7f000001, 0}), 0);
    // The same bytes from a socket that no pair leads to are dropped.
    stranger.send_to(data.data(), data.size(), port_->address);
    channel_receive();
    EXPECT_EQ(host_.data, 1) << "an address no connection leads to";
}

// A channel closes once its peer has been silent for 30 s, users or not (its
// users are told, and connect anew); one its users left closes 30 s after
// its last use even while the peer still answers (transport_test). On the
// clock seam: no real waiting.
TEST(DiscoveryIdle, AChannelClosesAfterThirtySecondsOfSilenceUsersOrNot) {
    tarvo_test::TempDir dir;
    const std::string log = dir.file("p2p.log");
    acl_msg_open(log.c_str(), "log");
    acl_debug_init("74:4");
    p2p_set_clock(test_clock);
    {
        p2p_test::RecordingEvents events;
        p2p::PEER_MANAGER_CONFIG config;
        config.stun_ip = p2p_test::random_loopback_endpoint().ip;
        config.adapters = [](std::vector<platform::NetAdapter>* out) {
            *out = {{"lo", 0x7f000001, true, true}};
            return 0;
        };
        p2p::PeerManager manager(std::move(config), &events);
        // Peer 5's channel comes from the relay alone. Peer 6 is asked for and has a user, and its
        // first generation, 2, is adopted.
        manager.post_relay(5, blob_of(sample_candidate(40000, 1)));  // nobody uses it
        p2p::PeerLink* used = manager.link_to(6);
        used->add_user();
        manager.post_relay(6, blob_of(sample_candidate(40001, 2)));
        ASSERT_TRUE(tarvo_test::wait_until(
            [&] { return manager.view(5).exists && manager.view(6).has_remote_generation; }));

        // The clock has not moved since both channels were made. At 1,000 ms short of
        // P2P_UNREADABLE_MS, 300 ms of real ticks close neither.
        g_now += p2p::P2P_UNREADABLE_MS - 1000;
        std::this_thread::sleep_for(300ms);  // several ticks
        EXPECT_TRUE(manager.view(5).exists);
        EXPECT_TRUE(manager.view(6).exists);
        // Reaching P2P_UNREADABLE_MS closes both channels, the one with a user too, and each close
        // is reported.
        g_now += 1000;
        EXPECT_TRUE(tarvo_test::wait_until([&] { return events.closed(5) == 1; }));
        EXPECT_FALSE(manager.view(5).exists);
        EXPECT_TRUE(tarvo_test::wait_until([&] { return events.closed(6) == 1; }))
            << "its user is told";
        EXPECT_FALSE(manager.view(6).exists);
        // The user asks again: a new channel, whose candidates start over.
        p2p::PeerLink* fresh = manager.link_to(6);
        EXPECT_TRUE(manager.view(6).exists);
        EXPECT_FALSE(manager.view(6).has_remote_generation);
        (void)fresh;
    }
    // The clock is cleared once the manager, scoped above, is gone. By then the log holds the line
    // its thread writes on exit.
    p2p_set_clock(nullptr);
    const std::string text = tarvo_test::read_file(log);
    EXPECT_NE(text.find("P2P Session 5: closing, silent, nobody uses it"), std::string::npos);
    EXPECT_NE(text.find("P2P Session 6: closing, silent, its users connect anew"),
              std::string::npos);
    EXPECT_NE(text.find("P2P Session delete 5"), std::string::npos);
    EXPECT_NE(text.find("p2p manager thread exit"), std::string::npos) << text;
    acl_debug_end();
    acl_msg_close();
}

}  // namespace
