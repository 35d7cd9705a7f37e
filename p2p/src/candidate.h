// Candidates: the addresses at which one side can be reached, as they travel
// to the other side in a relay blob through the session server.
//
// Relay blob layout (integers in network byte order; a text is a 2-byte
// length n counting the text and its NUL, the text, a NUL):
//
//     order  width  field
//     1      2      reserved, sent as 0 (not read)
//     2      text   protocol ("udp")
//     3      text   name ("rtp")
//     4      text   username
//     5      text   password
//     6      4      IPv4 address
//     7      2      UDP port
//     8      4      preference
//     9      4      generation
//
// Type ("local") and network name ("0") are not sent. The reader takes what
// the layout allows and no less: every field must be there whole, each text
// must end in its NUL and hold no other NUL, and nothing may follow the
// generation; a blob that breaks any of these is not a candidate. The values
// are not judged there: another client may write its protocol name "UDP",
// and may draw credentials empty or long (how they are drawn is each side's
// own choice). Whether this side can use a candidate is p2p_candidate_fault's
// decision, which the manager logs when it refuses one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net_adapters.h"
#include "platform/udp.h"

namespace p2p {

// The longest username or password taken from a peer: a check carries the
// peer's username followed by this side's own (P2P_CREDENTIAL_SIZE) in one
// STUN text of at most STUN_TEXT_MAX bytes.
constexpr std::size_t P2P_CREDENTIAL_MAX = 240;

struct P2P_CANDIDATE {
    std::string name = "rtp";
    std::string protocol = "udp";
    platform::UdpAddr addr;
    std::uint32_t preference = 0;  // logged as "performance"
    std::string username;
    std::string password;
    std::string type = "local";
    std::string network = "0";
    std::uint32_t generation = 0;
};

std::string p2p_candidate_write(const P2P_CANDIDATE& c);
// 0, or -1 when the blob is not a candidate (see above).
int p2p_candidate_read(const void* data, std::size_t size, P2P_CANDIDATE* out);

// Why this side cannot use candidate `c` (a short text for the log), or null
// when it can. Refused: a protocol other than UDP (in any letter case); an
// address or port of 0; an address no peer is reached at: this network
// (0.0.0.0/8), multicast, reserved or broadcast, and loopback unless
// `loopback_ok` (the session server is itself on loopback, so its peers are
// on this machine); a username or password longer than P2P_CREDENTIAL_MAX.
const char* p2p_candidate_fault(const P2P_CANDIDATE& c, bool loopback_ok);

// Whether `ip` (host order) is a loopback address (127.0.0.0/8).
bool p2p_is_loopback(std::uint32_t ip);

// The local networks: the addresses of every adapter but loopback adapters
// and those whose address is 0.0.0.0, each address once, in the list's order.
std::vector<std::uint32_t> p2p_local_networks(const std::vector<platform::NetAdapter>& adapters);

}  // namespace p2p
