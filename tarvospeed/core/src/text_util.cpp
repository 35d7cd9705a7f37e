/*
 * Small string helpers shared by the rest of the program: case-blind comparison, path tidying,
 * line splitting, trimming and number formatting with thousands separators.
 */
#include "speed/text_util.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace tarvospeed {

// Letter case is folded per byte with tolower; strings of different length never match.
bool same_text(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string full_path(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(path, ec);
    // On a filesystem error the path comes back as given, not made absolute.
    if (ec) return path;
    return p.lexically_normal().string();
}

std::string with_slash(std::string folder) {
    if (!folder.empty() && folder.back() != '/') folder += '/';
    return folder;
}

std::string file_name_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A final line break adds no empty line, and a CR before each LF is dropped: "a\r\n\nb\n" gives
// "a", "", "b", and empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

std::string trim_text(const std::string& text) {
    // Every byte up to space, control characters included, counts as blank.
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
    std::size_t first = 0, last = text.size();
    while (first < last && blank(text[first])) ++first;
    while (last > first && blank(text[last - 1])) --last;
    return text.substr(first, last - first);
}

std::string format_number(double value, int decimals) {
    const double scale = std::pow(10.0, decimals);
    // printf rounds an exact half to even; the program's format rounds it away.
    const double rounded = std::round(std::fabs(value) * scale) / scale;
    char digits[64];
    std::snprintf(digits, sizeof digits, "%.*f", decimals, rounded);
    std::string whole = digits, fraction;
    if (std::size_t point = whole.find('.'); point != std::string::npos) {
        fraction = whole.substr(point);
        whole.resize(point);
    }
    std::string grouped;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: "1234567"
        // becomes "1,234,567".
        if (i > 0 && (whole.size() - i) % 3 == 0) grouped += ',';
        grouped += whole[i];
    }
    // The sign is taken from the original value and dropped when it rounds to zero: -0.004 with 2
    // decimals gives "0.00".
    bool negative = value < 0 && rounded != 0;
    return (negative ? "-" : "") + grouped + fraction;
}

}  // namespace tarvospeed
