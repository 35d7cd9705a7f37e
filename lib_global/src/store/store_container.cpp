// The container of a body by its first bytes.
#include "store/store_container.h"

#include <cstring>

namespace {

constexpr unsigned char kEbml[] = {0x1A, 0x45, 0xDF, 0xA3};
constexpr unsigned char kTsSync = 0x47;
constexpr std::size_t kTsPacketsChecked = 3;

bool is_ts(const unsigned char* b, std::size_t len) {
    if (len < STORE_TS_PACKET + 1) return false;  // one sync byte alone proves nothing
    for (std::size_t i = 0; i < kTsPacketsChecked; ++i) {
        const std::size_t at = i * STORE_TS_PACKET;
        if (at >= len) break;
        if (b[at] != kTsSync) return false;
    }
    return true;
}

}  // namespace

const char* store_container_ext(const char* buf, std::size_t len) {
    if (buf == nullptr) return nullptr;
    const auto* b = reinterpret_cast<const unsigned char*>(buf);
    if (len >= 8 && std::memcmp(b + 4, "ftyp", 4) == 0) return "mp4";
    if (len >= sizeof(kEbml) && std::memcmp(b, kEbml, sizeof(kEbml)) == 0) return "webm";
    if (is_ts(b, len)) return "ts";
    return nullptr;
}
