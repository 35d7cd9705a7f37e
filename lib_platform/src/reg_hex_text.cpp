/*
 * Converts between UTF-8 text and the comma-separated UTF-16LE byte list of a "hex(1):" value.
 * Writing decodes each UTF-8 code point, splits any above 0xFFFF into a surrogate pair, appends a
 * zero unit and prints each unit low byte first as lowercase hex. Reading checks the prefix
 * without letter case, collects the bytes, pairs them into units, drops trailing zero units and
 * joins surrogate pairs into UTF-8. It refuses lone surrogates and NULs inside the text.
 */
#include "reg_hex_text.h"

#include <cstdint>
#include <vector>

namespace platform::detail {

namespace {

constexpr std::string_view kPrefix = "hex(1):";

// The next code point of `s` at `i`, or -1 for a broken sequence.
long next_utf8(std::string_view s, std::size_t& i) {
    const auto b = static_cast<unsigned char>(s[i++]);
    if (b < 0x80) return b;
    // Bytes 0x80 to 0xC1 get -1. Bytes from 0xF5 up fall into the 0xE0 branch with extra 2, and
    // the next check rejects them.
    int extra = b >= 0xF0 && b < 0xF5 ? 3 : b >= 0xE0 ? 2 : b >= 0xC2 && b < 0xE0 ? 1 : -1;
    if (extra < 0 || (b >= 0xF0 && extra != 3)) return -1;
    // The mask is 0x1F for two bytes, 0x0F for three and 0x07 for four; C3 A9 gives 0x03, then
    // (0x03 << 6) | 0x29 = 0xE9.
    long cp = b & (0x3F >> extra);
    for (int k = 0; k < extra; k++) {
        if (i >= s.size()) return -1;
        const auto c = static_cast<unsigned char>(s[i++]);
        if ((c & 0xC0) != 0x80) return -1;
        cp = (cp << 6) | (c & 0x3F);
    }
    const long least[] = {0, 0x80, 0x800, 0x10000};
    // Overlong forms, values past 0x10FFFF and surrogate code points are refused.
    if (cp < least[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
    return cp;
}

void put_utf8(long cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool reg_hex_text_write(std::string_view text, std::string& out) {
    std::vector<std::uint16_t> units;
    for (std::size_t i = 0; i < text.size();) {
        const long cp = next_utf8(text, i);
        if (cp < 0) return false;
        if (cp < 0x10000) {
            units.push_back(static_cast<std::uint16_t>(cp));
        } else {
            // For U+1F600, cp - 0x10000 = 0xF600, which gives 0xD83D and then 0xDE00.
            units.push_back(static_cast<std::uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
            units.push_back(static_cast<std::uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        }
    }
    // This is the closing NUL, written as a final "00,00".
    units.push_back(0);
    static const char digits[] = "0123456789abcdef";
    out.assign(kPrefix);
    for (std::size_t k = 0; k < units.size(); k++) {
        // Low byte first, so 'A' (0x41) is written "41,00".
        for (int shift : {0, 8}) {
            const unsigned byte = (units[k] >> shift) & 0xFF;
            if (k > 0 || shift > 0) out += ',';
            out += digits[byte >> 4];
            out += digits[byte & 0xF];
        }
    }
    return true;
}

bool reg_hex_text_read(std::string_view data, std::string& out) {
    if (data.size() < kPrefix.size()) return false;
    for (std::size_t i = 0; i < kPrefix.size(); i++) {
        char c = data[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPrefix[i]) return false;
    }
    std::vector<unsigned char> bytes;
    std::size_t i = kPrefix.size();
    while (i < data.size()) {
        while (i < data.size() && is_blank(data[i])) i++;
        if (i == data.size()) break;
        // A lone digit at the very end is bad hex.
        if (i + 1 >= data.size()) return false;
        const int hi = hex_digit(data[i]), lo = hex_digit(data[i + 1]);
        if (hi < 0 || lo < 0) return false;
        bytes.push_back(static_cast<unsigned char>(hi * 16 + lo));
        i += 2;
        while (i < data.size() && is_blank(data[i])) i++;
        // After a byte only a comma or the end may follow, so a trailing comma is accepted.
        if (i < data.size() && data[i++] != ',') return false;
    }
    if (bytes.size() % 2 != 0) return false;
    std::vector<std::uint16_t> units;
    for (std::size_t k = 0; k < bytes.size(); k += 2)
        units.push_back(static_cast<std::uint16_t>(bytes[k] | (bytes[k + 1] << 8)));
    while (!units.empty() && units.back() == 0) units.pop_back();
    out.clear();
    for (std::size_t k = 0; k < units.size(); k++) {
        long cp = units[k];
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF)
                return false;
            // This reverses the split: 0xD83D and 0xDE00 give 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (units[++k] - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return false;
        } else if (cp == 0) {
            return false;  // a NUL inside the text: not one string
        }
        put_utf8(cp, out);
    }
    return true;
}

}  // namespace platform::detail
