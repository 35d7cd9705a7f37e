// The wire formats: header and items, blobs, the query answer and the peer
// data messages.
#include <gtest/gtest.h>

#include <string>

#include "p2p_wire.h"

namespace {

// Builds the two-byte big-endian length prefix that blobs and texts carry. For example, u16be(4)
// gives the bytes 00 04, so the count is written high byte first.
std::string u16be(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }

// Every header field is written high byte first. So client_id 0x01020304 shows up as 01 02 03 04
// after six zero bytes, and seq 0x1234 as 12 34. Reading the bytes back must give each field
// again, with cmd() and subtype() split back out of the one type value.
TEST(P2pWire, HeaderIsTwentyBytesInNetworkOrder) {
    P2pWriter w;
    P2P_HEADER h;
    h.client_id = 0x01020304;
    h.token = 0x0a0b0c0d;
    h.type = p2p_type(P2P_CMD_MESSAGE, P2P_MSG_RC_ADD);
    h.seq = 0x1234;
    h.ack = 0x5678;
    w.header(h);
    const std::string want("\0\0\0\0\0\0\x01\x02\x03\x04\x0a\x0b\x0c\x0d\x00\x1c\x12\x34\x56\x78",
                           20);
    EXPECT_EQ(w.bytes(), want);

    P2pReader r(w.bytes().data(), w.bytes().size());
    P2P_HEADER back;
    ASSERT_EQ(p2p_header_read(r, &back), 0);
    EXPECT_EQ(back.client_id, h.client_id);
    EXPECT_EQ(back.token, h.token);
    EXPECT_EQ(back.cmd(), P2P_CMD_MESSAGE);
    EXPECT_EQ(back.subtype(), P2P_MSG_RC_ADD);
    EXPECT_EQ(back.seq, 0x1234);
    EXPECT_EQ(back.ack, 0x5678);
}

// Nineteen bytes is one short of a header, so the read gives -1. The type reads as 0, and the
// reader is left at its end, so nothing after a refused header gets read.
TEST(P2pWire, ShortDatagramHasNoHeader) {
    const std::string bytes(19, '\x7f');
    P2pReader r(bytes.data(), bytes.size());
    P2P_HEADER h;
    EXPECT_EQ(p2p_header_read(r, &h), -1);
    EXPECT_EQ(h.type, 0);
    EXPECT_TRUE(r.at_end());
}

// raw64 breaks from network order and writes the lowest byte first. The query answer's rid below
// is written with it.
TEST(P2pWire, RawFieldsAreLittleEndian) {
    P2pWriter w;
    w.raw64(0x0102030405060708ULL);
    EXPECT_EQ(w.bytes(), std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
}

// The lenient blob reader. The length counts the trailing NUL, and a malformed blob reads as empty
// without stopping the reader. For example, "last byte not NUL" still moves past its four bytes,
// so the next u8 gives 5.
TEST(P2pWire, BlobReading) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string blob;   // what the reader gives
        std::uint8_t next;  // the byte read after the blob (0: none left)
    };
    const Case cases[] = {
        {"well formed", u16be(4) + std::string("abc\0", 4) + "\x05", "abc", 5},
        {"empty blob", u16be(1) + std::string("\0", 1) + "\x05", "", 5},
        {"last byte not NUL", u16be(4) + "abcd" + "\x05", "", 5},
        {"longer than the rest", u16be(40) + std::string("abc\0", 4), "", 0},
        {"length zero", u16be(0) + "\x05", "", 5},
        {"length cut off", std::string("\x00", 1), "", 0},
        {"NUL inside is kept", u16be(4) + std::string("a\0b\0", 4), std::string("a\0b", 3), 0},
    };
    // Each case reads one blob and then one byte, so the byte shows where the reader stopped after
    // the blob. A blob longer than what is left, or a cut-off length, uses up the rest, and the u8
    // then gives 0.
    for (const Case& c : cases) {
        P2pReader r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.blob(), c.blob) << c.name;
        EXPECT_EQ(r.u8(), c.next) << c.name;
    }
}

// The strict reading of the same layout, for what a peer wrote: a fault
// clears ok() for good and every later item reads as nothing.
TEST(P2pWire, TextReading) {
    // The max is the text's length without its NUL. With "abc", a max of 3 passes and a max of 2
    // fails. Unlike blob(), a NUL inside the text or a zero length is a fault.
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t max;
        std::string text;   // what the reader gives
        bool ok;            // after the text and one more byte
        std::uint8_t next;  // the byte read after the text (0: none, or a fault)
    };
    const Case cases[] = {
        {"well formed", u16be(4) + std::string("abc\0", 4) + "\x05", 16, "abc", true, 5},
        {"empty text", u16be(1) + std::string("\0", 1) + "\x05", 16, "", true, 5},
        {"as long as allowed", u16be(4) + std::string("abc\0", 4) + "\x05", 3, "abc", true, 5},
        {"longer than allowed", u16be(4) + std::string("abc\0", 4) + "\x05", 2, "", false, 0},
        {"last byte not NUL", u16be(4) + "abcd" + "\x05", 16, "", false, 0},
        {"NUL inside", u16be(4) + std::string("a\0b\0", 4) + "\x05", 16, "", false, 0},
        {"longer than the rest", u16be(40) + std::string("abc\0", 4), 64, "", false, 0},
        {"length zero", u16be(0) + "\x05", 16, "", false, 0},
        {"length cut off", std::string("\x00", 1), 16, "", false, 0},
    };
    // After any fault the reader must be at its end, so the u8 that follows reads 0 and ok() stays
    // false.
    for (const Case& c : cases) {
        P2pReader r(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(r.text(c.max), c.text) << c.name;
        EXPECT_EQ(r.u8(), c.next) << c.name;
        EXPECT_EQ(r.ok(), c.ok) << c.name;
        if (!c.ok) {
            EXPECT_TRUE(r.at_end()) << c.name;
        }
    }
}

// u16 takes the first two bytes, leaving one byte. The u32 cannot be filled from one byte, so it
// reads 0, clears ok() and moves the reader to the end; the u8 after it also reads 0.
TEST(P2pWire, AnItemCutShortClearsOkForGood) {
    const std::string bytes = u16be(0x0102) + std::string("\x03", 1);
    P2pReader r(bytes.data(), bytes.size());
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u16(), 0x0102);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(r.u32(), 0u);  // one byte left: cut short
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(r.at_end());
    EXPECT_EQ(r.u8(), 0u);
    EXPECT_FALSE(r.ok());
}

// The writer leaves out any item that would take the datagram past P2P_DGRAM_MAX, and keeps what
// it already wrote. The 1600-byte blob would add 2 + 1601 bytes to the 24 already there, so it is
// dropped. The 1500-byte blob adds 2 + 1501, which brings the total to 1527 and fits.
TEST(P2pWire, ItemThatDoesNotFitIsLeftOut) {
    P2pWriter w;
    P2P_HEADER h;
    w.header(h);
    w.u32(77);
    w.blob(std::string(1600, 'x'));  // a relay blob too large for a datagram
    EXPECT_EQ(w.bytes().size(), P2P_HEADER_SIZE + 4);
    w.blob(std::string(1500, 'y'));  // still fits: 20 + 4 + 2 + 1501 <= 1536
    EXPECT_EQ(w.bytes().size(), P2P_HEADER_SIZE + 4 + 2 + 1501);
    w.u32(1);  // would pass 1536
    EXPECT_LE(w.bytes().size(), P2P_DGRAM_MAX);
}

// The answer is a u16 status, a raw64 rid, then (u32 id, u32 address) pairs. An id of 0 ends the
// list, so the pair 9/1 written after it is never read as a peer.
TEST(P2pWire, QueryAnswerStopsAtPeerZeroOrTheEnd) {
    P2pWriter w;
    w.u16(0);
    w.raw64(42);
    w.u32(7);
    w.u32(0x7f000002);
    w.u32(0);  // end
    w.u32(9);
    w.u32(1);
    P2pReader r(w.bytes().data(), w.bytes().size());
    P2P_QUERY_ANSWER a = p2p_query_answer_read(r);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.rid, 42u);
    ASSERT_EQ(a.peers.size(), 1u);
    EXPECT_EQ(a.peers[0].id, 7u);

    // A pair cut short by the datagram's end is not a peer.
    std::string cut = w.bytes().substr(0, 2 + 8 + 6);
    // The cut keeps the 2 status bytes, the 8 rid bytes, peer 7's id and only 2 bytes of its
    // address. The half pair must yield no peer at all.
    P2pReader r2(cut.data(), cut.size());
    EXPECT_TRUE(p2p_query_answer_read(r2).peers.empty());
}

// The entry whose id equals the given self id (1) is dropped. The rest are ordered by how far
// their address is from self_ip as a number: 6 is 1 away, 8 is 10 away, 5 is 100 away. Peer 7's
// difference is too large for a signed 32-bit value, yet it must still sort last, so it cannot be
// read as negative.
TEST(P2pWire, PeersByDistanceSkipSelfNearestFirst) {
    const std::uint32_t self_ip = 0x0a000064;  // 10.0.0.100
    std::vector<P2P_PEER> peers = {
        {5, 0x0a0000c8},  // 100 away
        {1, 0x0a000001},  // this client itself, under its id
        {6, 0x0a000065},  // 1 away
        {7, 0xc0a80001},  // far, and the difference passes the signed range
        {8, 0x0a00005a},  // 10 away
    };
    std::vector<P2P_PEER> out = p2p_peers_by_distance(peers, 1, self_ip);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].id, 6u);
    EXPECT_EQ(out[1].id, 8u);
    EXPECT_EQ(out[2].id, 5u);
    EXPECT_EQ(out[3].id, 7u);
}

// A request has a fixed size and begins with 03 01 00. Decoding only its first 20 bytes fails. The
// response carries data with a NUL inside and must come back whole. A refusal decodes with status
// 1 and no data. A first byte of 02 is refused.
TEST(P2pWire, PeerDataMessagesRoundTrip) {
    std::string req = p2p_peer_request_encode(0x1122334455667788ULL, 1000, 500);
    ASSERT_EQ(req.size(), P2P_PEER_REQUEST_SIZE);
    EXPECT_EQ(req.substr(0, 3), std::string("\x03\x01\x00", 3));
    P2P_PEER_MESSAGE m;
    ASSERT_EQ(p2p_peer_message_decode(req.data(), req.size(), &m), 0);
    EXPECT_EQ(m.kind, P2P_PEER_REQUEST);
    EXPECT_EQ(m.rid, 0x1122334455667788ULL);
    EXPECT_EQ(m.begin, 1000u);
    EXPECT_EQ(m.length, 500);
    EXPECT_EQ(p2p_peer_message_decode(req.data(), 20, &m), -1);

    std::string data("frame\0bytes", 11);
    std::string res = p2p_peer_response_encode(9, 2000, data);
    ASSERT_EQ(p2p_peer_message_decode(res.data(), res.size(), &m), 0);
    EXPECT_EQ(m.kind, P2P_PEER_RESPONSE);
    EXPECT_EQ(m.status, 0);
    EXPECT_EQ(m.begin, 2000u);
    EXPECT_EQ(m.data, data);

    std::string no = p2p_peer_refusal_encode(9);
    ASSERT_EQ(p2p_peer_message_decode(no.data(), no.size(), &m), 0);
    EXPECT_EQ(m.status, 1);
    EXPECT_TRUE(m.data.empty());

    std::string other = "\x02\x01\x00" + std::string(20, '\0');
    EXPECT_EQ(p2p_peer_message_decode(other.data(), other.size(), &m), -1);
}

// Byte for byte, as a peer of the original client would write them.
TEST(P2pWire, PeerDataMessageLayout) {
    const std::string req = p2p_peer_request_encode(0x0102030405060708ULL, 0x1122, 1000);
    EXPECT_EQ(req, std::string("\x03\x01\x00"
                               "\x08\x07\x06\x05\x04\x03\x02\x01"
                               "\x22\x11\x00\x00\x00\x00\x00\x00"
                               "\x03\xe8",
                               21));
    const std::string res = p2p_peer_response_encode(5, 7, "ab");
    EXPECT_EQ(res, std::string("\x03\x01\x01"
                               "\x05\x00\x00\x00\x00\x00\x00\x00"
                               "\x00"
                               "\x07\x00\x00\x00\x00\x00\x00\x00"
                               "\x00\x03"
                               "ab\x00",
                               25));
    EXPECT_EQ(p2p_peer_refusal_encode(5), std::string("\x03\x01\x01\x05\0\0\0\0\0\0\0\x01", 12));
    // The largest answer: the data-request handler's whole buffer.
    const std::string big = p2p_peer_response_encode(5, 7, std::string(P2P_PEER_DATA_MAX, 'x'));
    EXPECT_EQ(big.size(), P2P_PEER_MESSAGE_MAX);
    P2P_PEER_MESSAGE m;
    ASSERT_EQ(p2p_peer_message_decode(big.data(), big.size(), &m), 0);
    EXPECT_EQ(m.data.size(), P2P_PEER_DATA_MAX);
}

// The peer-data decoder accepts only exact sizes. The blob length must match the bytes that remain
// exactly, the status must be 0 or 1, and the second byte must be 1.
TEST(P2pWire, PeerDataReaderIsStrict) {
    const std::string req = p2p_peer_request_encode(9, 100, 1000);
    const std::string res = p2p_peer_response_encode(9, 100, "data");
    const std::string no = p2p_peer_refusal_encode(9);
    const std::string empty = p2p_peer_response_encode(9, 100, "");
    // Bytes 20 and 21 hold the response's blob length (3 + 8 + 1 + 8 bytes come before them).
    // "data" plus its NUL is 5, so 4 and 6 are each off by one.
    auto with_len = [&](std::uint16_t n) {
        std::string s = res;
        s[20] = static_cast<char>(n >> 8);
        s[21] = static_cast<char>(n);
        return s;
    };
    struct Case {
        const char* name;
        std::string bytes;
        int result;
    } cases[] = {
        {"request", req, 0},
        {"answer", res, 0},
        {"refusal", no, 0},
        {"answer with no data", empty, 0},
        {"request cut short", req.substr(0, 20), -1},
        {"request with a byte more", req + "x", -1},
        {"refusal with a byte more", no + "x", -1},
        {"answer cut in its blob", res.substr(0, res.size() - 1), -1},
        {"answer with a byte more", res + "x", -1},
        {"answer without its NUL", res.substr(0, res.size() - 1) + "x", -1},
        {"blob length 0", with_len(0), -1},
        {"blob length short by one", with_len(4), -1},
        {"blob length long by one", with_len(6), -1},
        {"blob length 65535", with_len(65535), -1},
        {"answer without begin", res.substr(0, 15), -1},
        {"answer without status", res.substr(0, 11), -1},
        {"status 2", std::string(no).replace(11, 1, "\x02"), -1},
        {"kind 2", std::string(no).replace(2, 1, "\x02"), -1},
        {"second byte not 1", std::string(req).replace(1, 1, "\x02"), -1},
        {"empty", "", -1},
    };
    for (const Case& c : cases) {
        P2P_PEER_MESSAGE m;
        m.rid = 77;
        EXPECT_EQ(p2p_peer_message_decode(c.bytes.data(), c.bytes.size(), &m), c.result) << c.name;
        // m.rid is set to 77 before decoding. A refused message must still leave rid at 0 and data
        // empty, so nothing half-decoded is left behind.
        if (c.result != 0) {
            EXPECT_EQ(m.rid, 0u) << c.name;
            EXPECT_TRUE(m.data.empty()) << c.name;
        }
    }
}

}  // namespace
