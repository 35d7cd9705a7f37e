/*
 * Turns a candidate into its relay blob and back, using the wire writer and reader. It also judges
 * whether a read candidate can be used, and lists the distinct local adapter addresses. Reading
 * and judging are separate steps: p2p_candidate_read checks only the layout, and
 * p2p_candidate_fault then decides on the values.
 */
#include "candidate.h"

#include <strings.h>

#include <algorithm>

#include "p2p_wire.h"

namespace p2p {

namespace {

// The reader does not judge lengths (p2p_candidate_fault does): any text the
// 16-bit length field can carry is read.
constexpr std::size_t kTextMax = 0xffff;

}  // namespace

// Type and network are not written, so a candidate read back keeps their defaults.
std::string p2p_candidate_write(const P2P_CANDIDATE& c) {
    P2pWriter w;
    w.u16(0);
    w.blob(c.protocol);
    w.blob(c.name);
    w.blob(c.username);
    w.blob(c.password);
    w.u32(c.addr.ip);
    w.u16(c.addr.port);
    w.u32(c.preference);
    w.u32(c.generation);
    return w.bytes();
}

int p2p_candidate_read(const void* data, std::size_t size, P2P_CANDIDATE* out) {
    *out = P2P_CANDIDATE();
    P2pReader r(data, size);
    // Read and discarded, so the peer may send any value here.
    r.u16();  // reserved
    P2P_CANDIDATE c;
    c.protocol = r.text(kTextMax);
    c.name = r.text(kTextMax);
    c.username = r.text(kTextMax);
    c.password = r.text(kTextMax);
    c.addr.ip = r.u32();
    c.addr.port = r.u16();
    c.preference = r.u32();
    c.generation = r.u32();
    // A short field or a bad text has already faulted the reader, and at_end refuses trailing
    // bytes. Because *out was reset first, a -1 leaves a default candidate and never a partial
    // one.
    if (!r.ok() || !r.at_end()) return -1;
    *out = std::move(c);
    return 0;
}

bool p2p_is_loopback(std::uint32_t ip) { return ip >> 24 == 127; }

const char* p2p_candidate_fault(const P2P_CANDIDATE& c, bool loopback_ok) {
    if (strcasecmp(c.protocol.c_str(), "udp") != 0) return "not a UDP candidate";
    if (c.addr.port == 0) return "port 0";
    const std::uint32_t ip = c.addr.ip;
    if (ip >> 24 == 0) return "an unspecified address";
    if (p2p_is_loopback(ip) && !loopback_ok) return "a loopback address";
    if (ip >> 28 == 0xe) return "a multicast address";
    if (ip == 0xffffffff) return "the broadcast address";
    if (ip >> 28 == 0xf) return "a reserved address";
    if (c.username.size() > P2P_CREDENTIAL_MAX) return "a username too long";
    if (c.password.size() > P2P_CREDENTIAL_MAX) return "a password too long";
    return nullptr;
}

std::vector<std::uint32_t> p2p_local_networks(const std::vector<platform::NetAdapter>& adapters) {
    std::vector<std::uint32_t> out;
    for (const platform::NetAdapter& a : adapters) {
        if (a.loopback || a.ip == 0) continue;
        // The linear search keeps the first-seen order and drops later duplicates.
        if (std::find(out.begin(), out.end(), a.ip) == out.end()) out.push_back(a.ip);
    }
    return out;
}

}  // namespace p2p
