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
// Type ("local") and network name ("0") are not sent. The reader is strict:
// every field must be there whole, each text must end in its NUL and hold no
// other NUL, texts are at most P2P_CANDIDATE_TEXT_MAX bytes, username and
// password are not empty, and nothing may follow the generation. A blob that
// breaks any of these is not a candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/net_adapters.h"
#include "platform/udp.h"

namespace p2p {

constexpr std::size_t P2P_CANDIDATE_TEXT_MAX = 64;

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

// The local networks: the addresses of every adapter but loopback adapters
// and those whose address is 0.0.0.0, each address once, in the list's order.
std::vector<std::uint32_t> p2p_local_networks(const std::vector<platform::NetAdapter>& adapters);

}  // namespace p2p
