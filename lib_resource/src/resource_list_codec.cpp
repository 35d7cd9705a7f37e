/*
 * Turns one resource item into a fixed-layout record and reads one back, using width-limited
 * little-endian integer helpers and a hex id parser. Decoding walks a byte string by position:
 * each call reads at *pos and moves it on only when the record's lengths all check out, so a
 * caller can loop until an answer other than record or bad_id.
 */
#include "resource_list_codec.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace {

constexpr std::size_t kIdWidth = 16;
constexpr std::size_t kSizeWidth = 4;
constexpr std::size_t kPathLenWidth = 2;

// Low byte first, only `width` bytes: 0x1234 at width 2 gives 0x34 0x12, and any higher bits are
// dropped.
void put_le(std::string* out, std::uint64_t v, std::size_t width) {
    for (std::size_t i = 0; i < width; i++) out->push_back(static_cast<char>(v >> (8 * i)));
}

std::uint64_t get_le(const std::string& bytes, std::size_t at, std::size_t width) {
    std::uint64_t v = 0;
    // Builds the value from the highest byte down; the caller must already have checked that
    // `width` bytes remain at `at`.
    for (std::size_t i = width; i-- > 0;) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
    return v;
}

// 1 to 16 hex digits, either case; anything else names no resource.
bool parse_id(const std::string& text, std::uint64_t* id) {
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else
            return false;
        v = v << 4 | static_cast<std::uint64_t>(d);
    }
    *id = v;
    return true;
}

}  // namespace

void resource_list_encode(const P2P_RESOURCE_ITEM& item, std::string* out) {
    std::string key = resource_key(item.id);
    key.resize(kIdWidth, '\0');
    const std::string path = item.file_path.substr(0, P2P_RESOURCE_PATH_MAX);
    *out += key;
    // Only the low 32 bits are kept, so a size of 0x100000005 is stored as 5.
    put_le(out, item.size & 0xffffffffULL, kSizeWidth);
    put_le(out, path.size(), kPathLenWidth);
    *out += path;
}

ResourceListRead resource_list_decode(const std::string& bytes, std::size_t* pos,
                                      P2P_RESOURCE_ITEM* out, std::size_t* path_len) {
    *path_len = 0;
    std::size_t at = *pos;
    const auto left = [&] { return bytes.size() - at; };
    if (left() < kIdWidth) return ResourceListRead::end;
    std::string id_text = bytes.substr(at, kIdWidth);
    // The id ends at its first NUL, so an all-NUL field gives empty text and later bad_id.
    id_text.resize(std::strlen(id_text.c_str()));
    at += kIdWidth;
    if (left() < kSizeWidth) return ResourceListRead::short_size;
    const std::uint64_t size = get_le(bytes, at, kSizeWidth);
    at += kSizeWidth;
    if (left() < kPathLenWidth) return ResourceListRead::short_path_len;
    const std::size_t n = static_cast<std::size_t>(get_le(bytes, at, kPathLenWidth));
    at += kPathLenWidth;
    *path_len = n;
    if (n == 0 || n > P2P_RESOURCE_PATH_MAX) return ResourceListRead::bad_path_len;
    if (left() < n) return ResourceListRead::short_path;
    std::string path = bytes.substr(at, n);
    at += n;
    // A NUL inside the path shortens it, yet all n bytes were already consumed above.
    path.resize(std::strlen(path.c_str()));
    if (path.empty()) return ResourceListRead::empty_path;
    // The record's length is sound: whatever its id, the next one starts here.
    *pos = at;
    std::uint64_t id = 0;
    if (!parse_id(id_text, &id)) return ResourceListRead::bad_id;
    *out = P2P_RESOURCE_ITEM{};
    out->id = id;
    out->size = size;
    out->file_path = std::move(path);
    return ResourceListRead::record;
}
