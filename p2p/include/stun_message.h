// STUN messages in the classic layout (RFC 3489): the binding requests and
// responses with which a STUN port learns its public address and with which
// connections check a pair of addresses.
//
//     offset  width  field
//      0      2      message type
//      2      2      length of the attributes that follow (bytes)
//      4      16     transaction id
//     20      ...    attributes: type (2), length (2), value (length bytes)
//
// Integers are in network byte order. The reader is strict: the length field
// must match the datagram, every attribute must fit whole, the attributes
// this side knows must have their exact layout (MAPPED-ADDRESS 8 bytes of
// family 1, ERROR-CODE a class 1-6 with a number 0-99, UNKNOWN-ATTRIBUTES an
// even length), texts at most STUN_TEXT_MAX bytes. Anything else is not a
// STUN message and is dropped by the caller. Attribute types below 0x8000
// that the reader does not know are collected in `unknown`: a request that
// carries them is answered with 420 UNKNOWN ATTRIBUTE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/udp.h"

namespace p2p {

constexpr std::uint16_t STUN_BINDING_REQUEST = 0x0001;
constexpr std::uint16_t STUN_BINDING_RESPONSE = 0x0101;
constexpr std::uint16_t STUN_BINDING_ERROR_RESPONSE = 0x0111;

constexpr std::uint16_t STUN_ATTR_MAPPED_ADDRESS = 0x0001;
constexpr std::uint16_t STUN_ATTR_USERNAME = 0x0006;
constexpr std::uint16_t STUN_ATTR_PASSWORD = 0x0007;
constexpr std::uint16_t STUN_ATTR_ERROR_CODE = 0x0009;
constexpr std::uint16_t STUN_ATTR_UNKNOWN_ATTRIBUTES = 0x000a;

constexpr std::size_t STUN_HEADER_SIZE = 20;
constexpr std::size_t STUN_TRANSACTION_SIZE = 16;
constexpr std::size_t STUN_TEXT_MAX = 256;

// RFC 3489 error codes.
constexpr int STUN_ERROR_BAD_REQUEST = 400;
constexpr int STUN_ERROR_UNAUTHORIZED = 401;
constexpr int STUN_ERROR_UNKNOWN_ATTRIBUTE = 420;
constexpr int STUN_ERROR_STALE_CREDENTIALS = 430;
constexpr int STUN_ERROR_INTEGRITY_CHECK_FAILURE = 431;
constexpr int STUN_ERROR_MISSING_USERNAME = 432;
constexpr int STUN_ERROR_USE_TLS = 433;
constexpr int STUN_ERROR_SERVER_ERROR = 500;
constexpr int STUN_ERROR_GLOBAL_FAILURE = 600;

// The reason phrase of an error code ("BAD REQUEST", "UNAUTHORIZED", ...);
// "" for a code RFC 3489 does not name.
const char* stun_reason(int code);

struct STUN_MESSAGE {
    std::uint16_t type = 0;
    // A new message's id is sixteen '0' characters until stun_new_transaction.
    std::string transaction = std::string(STUN_TRANSACTION_SIZE, '0');
    bool has_mapped = false;
    platform::UdpAddr mapped;
    bool has_username = false;
    std::string username;
    bool has_password = false;
    std::string password;
    int error_code = 0;                  // 0: no ERROR-CODE attribute
    std::string reason;                  // without the padding
    std::vector<std::uint16_t> unknown;  // comprehension-required types not understood
};

// Fills the message's transaction id from the system's random source.
void stun_new_transaction(STUN_MESSAGE* m);

// The message's bytes: the attributes that are set, in the order of the
// fields above (an error response also lists `unknown` as
// UNKNOWN-ATTRIBUTES). Texts are padded with spaces to a multiple of 4.
std::string stun_write(const STUN_MESSAGE& m);

// The bytes of the binding response to `request`: its transaction, and the
// address it came from as the mapped address.
std::string stun_binding_response(const STUN_MESSAGE& request, const platform::UdpAddr& from);

// 0, or -1 when the bytes are not a STUN message by the rules above.
int stun_read(const void* data, std::size_t size, STUN_MESSAGE* out);

}  // namespace p2p
