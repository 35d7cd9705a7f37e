// The STUN messages of the checks and of the STUN port: writing, reading,
// error answers and unknown attributes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p_wire.h"
#include "stun_message.h"

namespace {

TEST(StunMessage, ANewMessageHasTheZeroTransactionUntilItIsDrawn) {
    p2p::STUN_MESSAGE m;
    EXPECT_EQ(m.transaction, "0000000000000000");
    // The test only proves that the drawn value has 16 characters and differs from the default.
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
    std::string bytes = p2p::stun_write(req);
    // Attributes are padded to 4 bytes, so the 2-byte password still gives a length that is a
    // multiple of 4.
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
    // A code missing from the table gets an empty phrase.
    EXPECT_STREQ(p2p::stun_reason(404), "");
}

TEST(StunMessage, MalformedMessagesAreRejected) {
    p2p::STUN_MESSAGE ok;
    ok.type = p2p::STUN_BINDING_RESPONSE;
    ok.has_mapped = true;
    ok.mapped = {0x7f000001, 9};
    // The header takes bytes 0..19 with its length field at offset 2; the mapped-address
    // attribute's type sits at 20, its length at 22, and the family byte at 25.
    const std::string good = p2p::stun_write(ok);  // 20 + 4 + 8 bytes
    // Copies good and overwrites the bytes starting at `at` with `bytes`.
    auto with = [&](std::size_t at, const std::string& bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    struct Case {
        const char* what;
        std::string bytes;
    };
    // Offset 2 normally reads 12 (0x0c); 13 claims one byte more than follows the header, and 11
    // one byte fewer. An attribute length of 9 at offset 22 runs past the 8 value bytes. The last
    // case makes 13 bytes follow the header, leaving one byte after the attribute, too few for an
    // attribute header.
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
        P2pWriter w;
        w.u16(p2p::STUN_BINDING_ERROR_RESPONSE);
        w.u16(8);
        // Type and length (2 + 2) plus a 16-byte transaction make the 20-byte header; the length
        // of 8 covers one 4-byte attribute header and its 4-byte value.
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
    P2pWriter w;
    w.u16(p2p::STUN_BINDING_REQUEST);
    // 16 covers two attributes of 4 header bytes and 4 value bytes each.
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
    // Attribute types below 0x8000 must be understood, so only 0x0025 is listed; 0x8022 is skipped
    // without error.
    EXPECT_EQ(out.unknown, std::vector<std::uint16_t>{0x0025});
}

}  // namespace
