// What the tests of peer address discovery share: a candidate as a peer
// sends it, and a test clock for the seam of p2p_clock.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "candidate.h"

namespace p2p_test {

inline std::atomic<std::uint64_t> g_now{1000000};
inline std::uint64_t test_clock() { return g_now.load(); }

inline p2p::P2P_CANDIDATE sample_candidate(std::uint16_t port = 40000,
                                           std::uint32_t generation = 5) {
    p2p::P2P_CANDIDATE c;
    c.addr = {0x0a000002, port};
    c.preference = 100;
    c.username = "abcdefghijklmnop";
    c.password = "0123456789abcdef";
    c.generation = generation;
    return c;
}

inline std::string blob_of(const p2p::P2P_CANDIDATE& c) { return p2p::p2p_candidate_write(c); }

}  // namespace p2p_test
