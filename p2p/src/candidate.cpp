#include "candidate.h"

#include <strings.h>

#include <algorithm>

#include "p2p_wire.h"

namespace p2p {

namespace {

// Reads the blob's fields in order; any fault makes every later read fail.
class StrictReader {
  public:
    StrictReader(const void* data, std::size_t size)
        : p_(static_cast<const unsigned char*>(data)), size_(size) {}

    bool ok() const { return ok_; }
    bool at_end() const { return pos_ == size_; }

    std::uint32_t number(std::size_t width) {
        if (!ok_ || size_ - pos_ < width) return fail();
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < width; i++) v = v << 8 | p_[pos_ + i];
        pos_ += width;
        return v;
    }

    std::string text() {
        std::size_t n = number(2);
        if (!ok_ || n == 0 || size_ - pos_ < n) {
            fail();
            return {};
        }
        const char* start = reinterpret_cast<const char*>(p_ + pos_);
        pos_ += n;
        if (start[n - 1] != '\0' || std::find(start, start + n - 1, '\0') != start + n - 1) {
            fail();
            return {};
        }
        return std::string(start, n - 1);
    }

  private:
    std::uint32_t fail() {
        ok_ = false;
        return 0;
    }

    const unsigned char* p_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

}  // namespace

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
    StrictReader r(data, size);
    r.number(2);  // reserved
    P2P_CANDIDATE c;
    c.protocol = r.text();
    c.name = r.text();
    c.username = r.text();
    c.password = r.text();
    c.addr.ip = r.number(4);
    c.addr.port = static_cast<std::uint16_t>(r.number(2));
    c.preference = r.number(4);
    c.generation = r.number(4);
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
        if (std::find(out.begin(), out.end(), a.ip) == out.end()) out.push_back(a.ip);
    }
    return out;
}

}  // namespace p2p
