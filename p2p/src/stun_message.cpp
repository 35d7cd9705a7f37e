/*
 * Encodes and decodes the STUN messages of the binding exchange. stun_write builds the attributes
 * first, then prefixes the type, the attribute length and the transaction id. stun_read parses the
 * same layout, checks each attribute's bounds before reading it, and rejects the whole datagram on
 * any mismatch. Text is padded to a multiple of four bytes on writing, and trailing spaces and
 * NULs are stripped on reading, so a text that itself ends in those characters does not come back
 * intact.
 */
#include "stun_message.h"

#include <cstdlib>

#include "p2p_wire.h"
#include "platform/random.h"

namespace p2p {

namespace {

// Pads the text to a multiple of four, so "abcde" becomes eight bytes with a length field of 8.
void put_text(P2pWriter& w, std::uint16_t type, const std::string& text, char pad) {
    std::string value = text;
    while (value.size() % 4 != 0) value.push_back(pad);
    w.u16(type);
    w.u16(static_cast<std::uint16_t>(value.size()));
    for (char c : value) w.u8(static_cast<std::uint8_t>(c));
}

std::string trim_padding(std::string text) {
    while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
    return text;
}

}  // namespace

const char* stun_reason(int code) {
    switch (code) {
        case STUN_ERROR_BAD_REQUEST:
            return "BAD REQUEST";
        case STUN_ERROR_UNAUTHORIZED:
            return "UNAUTHORIZED";
        case STUN_ERROR_UNKNOWN_ATTRIBUTE:
            return "UNKNOWN ATTRIBUTE";
        case STUN_ERROR_STALE_CREDENTIALS:
            return "STALE CREDENTIALS";
        case STUN_ERROR_INTEGRITY_CHECK_FAILURE:
            return "INTEGRITY CHECK FAILURE";
        case STUN_ERROR_MISSING_USERNAME:
            return "MISSING USERNAME";
        case STUN_ERROR_USE_TLS:
            return "USE TLS";
        case STUN_ERROR_SERVER_ERROR:
            return "SERVER ERROR";
        case STUN_ERROR_GLOBAL_FAILURE:
            return "GLOBAL FAILURE";
        default:
            // Codes not listed here give an empty reason.
            return "";
    }
}

void stun_new_transaction(STUN_MESSAGE* m) {
    m->transaction.assign(STUN_TRANSACTION_SIZE, '\0');
    // If the fill fails, the process is aborted rather than sending a request with an unfilled id.
    if (platform::random_fill(m->transaction.data(), m->transaction.size()) != 0) std::abort();
}

std::string stun_write(const STUN_MESSAGE& m) {
    // Every attribute is small; 1,500 bytes hold the largest message written.
    P2pWriter attrs(P2P_DGRAM_MAX);
    if (m.has_mapped) {
        attrs.u16(STUN_ATTR_MAPPED_ADDRESS);
        // Length 8 covers a zero byte, the family byte, the two-byte port and the four-byte
        // address.
        attrs.u16(8);
        attrs.u8(0);
        attrs.u8(1);  // IPv4
        attrs.u16(m.mapped.port);
        attrs.u32(m.mapped.ip);
    }
    if (m.has_username) put_text(attrs, STUN_ATTR_USERNAME, m.username, ' ');
    if (m.has_password) put_text(attrs, STUN_ATTR_PASSWORD, m.password, ' ');
    // The code is split into class and number, so 420 gives 4 and 20, and the reason follows,
    // padded to four bytes.
    if (m.error_code != 0) {
        std::string reason = m.reason;
        while (reason.size() % 4 != 0) reason.push_back(' ');
        attrs.u16(STUN_ATTR_ERROR_CODE);
        // The length covers the four-byte class and number word plus the padded reason.
        attrs.u16(static_cast<std::uint16_t>(4 + reason.size()));
        attrs.u16(0);
        attrs.u8(static_cast<std::uint8_t>(m.error_code / 100));
        attrs.u8(static_cast<std::uint8_t>(m.error_code % 100));
        for (char c : reason) attrs.u8(static_cast<std::uint8_t>(c));
        if (!m.unknown.empty()) {
            // RFC 3489 repeats one type when the count is odd, to stay 4-aligned.
            std::vector<std::uint16_t> list = m.unknown;
            // Three types become four with the last one doubled, so the length field is 8.
            if (list.size() % 2 != 0) list.push_back(list.back());
            attrs.u16(STUN_ATTR_UNKNOWN_ATTRIBUTES);
            attrs.u16(static_cast<std::uint16_t>(2 * list.size()));
            for (std::uint16_t t : list) attrs.u16(t);
        }
    }
    // The header is written after the attributes because its length field is their total size.
    P2pWriter head(STUN_HEADER_SIZE);
    head.u16(m.type);
    head.u16(static_cast<std::uint16_t>(attrs.bytes().size()));
    std::string out = head.bytes();
    std::string id = m.transaction;
    // The id is cut or padded to STUN_TRANSACTION_SIZE, so the attributes always start at the same
    // offset.
    id.resize(STUN_TRANSACTION_SIZE, '0');
    return out + id + attrs.bytes();
}

// The reply carries the request's own transaction id, and the address the request came from as the
// mapped address.
std::string stun_binding_response(const STUN_MESSAGE& request, const platform::UdpAddr& from) {
    STUN_MESSAGE reply;
    reply.type = STUN_BINDING_RESPONSE;
    reply.transaction = request.transaction;
    reply.has_mapped = true;
    reply.mapped = from;
    return stun_write(reply);
}

int stun_read(const void* data, std::size_t size, STUN_MESSAGE* out) {
    *out = STUN_MESSAGE();
    const auto* p = static_cast<const unsigned char*>(data);
    if (size < STUN_HEADER_SIZE) return -1;
    auto u16_at = [p](std::size_t at) {
        return static_cast<std::uint16_t>(p[at] << 8 | p[at + 1]);
    };
    out->type = u16_at(0);
    // The two top bits of a STUN type are 0; other protocols' bytes rarely are.
    if ((out->type & 0xc000) != 0) return -1;
    // The length field must equal the bytes after the header exactly, so a truncated or padded
    // datagram is rejected.
    if (u16_at(2) != size - STUN_HEADER_SIZE) return -1;
    out->transaction.assign(reinterpret_cast<const char*>(p + 4), STUN_TRANSACTION_SIZE);

    std::size_t at = STUN_HEADER_SIZE;
    while (at < size) {
        // Fewer than four remaining bytes cannot hold an attribute's type and length.
        if (size - at < 4) return -1;
        std::uint16_t type = u16_at(at);
        std::size_t len = u16_at(at + 2);
        at += 4;
        // Comparing against the remaining bytes keeps the check free of overflow in at + len.
        if (size - at < len) return -1;
        const unsigned char* v = p + at;
        std::string text(reinterpret_cast<const char*>(v), len);
        switch (type) {
            case STUN_ATTR_MAPPED_ADDRESS:
                // Only family 1, IPv4, with length 8 is accepted.
                if (len != 8 || v[1] != 1) return -1;
                out->has_mapped = true;
                out->mapped.port = static_cast<std::uint16_t>(v[2] << 8 | v[3]);
                out->mapped.ip = static_cast<std::uint32_t>(v[4]) << 24 |
                                 static_cast<std::uint32_t>(v[5]) << 16 |
                                 static_cast<std::uint32_t>(v[6]) << 8 | v[7];
                break;
            case STUN_ATTR_USERNAME:
            case STUN_ATTR_PASSWORD:
                // A text longer than STUN_TEXT_MAX rejects the whole message.
                if (len > STUN_TEXT_MAX) return -1;
                if (type == STUN_ATTR_USERNAME) {
                    out->has_username = true;
                    out->username = trim_padding(text);
                } else {
                    out->has_password = true;
                    out->password = trim_padding(text);
                }
                break;
            case STUN_ATTR_ERROR_CODE: {
                if (len < 4 || len - 4 > STUN_TEXT_MAX) return -1;
                // The class is the low three bits and must be 1 to 6, and the number must be 0 to
                // 99, so bytes 4 and 1 give 401.
                int cls = v[2] & 7, number = v[3];
                if (cls < 1 || cls > 6 || number > 99) return -1;
                out->error_code = cls * 100 + number;
                out->reason = trim_padding(text.substr(4));
                break;
            }
            case STUN_ATTR_UNKNOWN_ATTRIBUTES:
                if (len % 2 != 0) return -1;
                break;  // read by nobody: the answer to a request never sent with them
            default:
                // Under RFC 3489, types below 0x8000 must be understood by the reader.
                // Unrecognised ones are collected in unknown, the list that stun_write puts after
                // an error code.
                if (type < 0x8000) out->unknown.push_back(type);
                break;
        }
        // The position advances by len only, with no alignment step between attributes.
        at += len;
    }
    return 0;
}

}  // namespace p2p
