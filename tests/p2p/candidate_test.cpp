// Candidates as they travel in a relay blob, the rules for which of them
// this side can use, and the local networks.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "candidate.h"
#include "discovery_support.h"
#include "p2p_wire.h"

using p2p::P2P_CANDIDATE;
using p2p_test::blob_of;
using p2p_test::sample_candidate;

namespace {

TEST(CandidateBlob, WritesTheFieldsInTheirOrderAndReadsThemBack) {
    // Each text is written as a 2-byte length that counts the NUL, then the text, then the NUL.
    // That gives 6 bytes for "udp" and 19 for each 16-character credential. With the 2 reserved
    // bytes and 4+2+4+4 bytes for address, port, preference and generation, the blob is 66 bytes.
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
    // type and network are not in the blob; the reader sets them to these values.
    EXPECT_EQ(back.type, "local");
    EXPECT_EQ(back.network, "0");
}

TEST(CandidateBlob, EveryTruncationIsRejected) {
    std::string b = blob_of(sample_candidate());
    P2P_CANDIDATE out;
    // Every prefix shorter than the whole blob, down to 0 bytes, must be rejected.
    for (std::size_t n = 0; n < b.size(); n++)
        EXPECT_EQ(p2p::p2p_candidate_read(b.data(), n, &out), -1) << n << " bytes";
}

TEST(CandidateBlob, MalformedBlobsAreRejected) {
    const std::string good = blob_of(sample_candidate());
    struct Case {
        const char* what;
        std::string blob;
    };
    // Returns a copy of the good blob with bytes overwritten starting at offset at.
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
    // A length of 3 at offset 2 covers "udp" but not its NUL. Offset 7 is that NUL, and offset 5
    // lies inside the text. The trailing byte is rejected because the reader must consume the blob
    // exactly.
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
        w.u16(0);
        for (const std::string* text : {&c.protocol, &c.name, &c.username, &c.password}) {
            // Each length counts the text's NUL, as the layout requires.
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
        // Capitals, empty or long credentials and another name do not make the candidate unusable.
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
    // The loopback flag allows only loopback addresses; multicast and broadcast are refused either
    // way. 0x7f0a0b0c shows that the refusal covers more loopback addresses than 0x7f000001.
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
    // A fixed seed gives the same 20000 inputs on every run.
    std::mt19937 rng(20);
    const std::string good = blob_of(sample_candidate());
    int accepted = 0;
    for (int i = 0; i < 20000; i++) {
        std::string b;
        // Even rounds use 0 to 95 random bytes; odd rounds flip one bit of the good blob.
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
            EXPECT_EQ(again.substr(2), b.substr(2));
        }
    }
    EXPECT_GT(accepted, 0) << "flips in the numbers leave valid candidates";
}

TEST(LocalNetworks, LoopbackAndUnsetAddressesAreSkipped) {
    using platform::NetAdapter;
    struct Case {
        const char* what;
        std::vector<NetAdapter> adapters;
        std::vector<std::uint32_t> networks;
    };
    // The result keeps the adapters' order, leaves out loopback and 0, and lists a repeated
    // address once.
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

}  // namespace
