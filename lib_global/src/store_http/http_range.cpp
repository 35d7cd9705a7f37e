// Parsing the Range and Content-Range values of a media element's exchange.
#include "store_http/http_range.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <limits>

namespace {

// A run of decimal digits at *p; advances *p past it. False without digits
// or when the number passes 63 bits.
bool digits(const char** p, int64_t* out) {
    const char* s = *p;
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
    int64_t v = 0;
    for (; std::isdigit(static_cast<unsigned char>(*s)); ++s) {
        const int d = *s - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    *p = s;
    *out = v;
    return true;
}

void skip_blanks(const char** p) {
    while (**p == ' ' || **p == '\t') ++*p;
}

// "bytes" followed by `sep` (blanks around it allowed); advances *p past both.
bool unit(const char** p, char sep) {
    if (strncasecmp(*p, "bytes", 5) != 0) return false;
    *p += 5;
    skip_blanks(p);
    if (sep != ' ') {
        if (**p != sep) return false;
        ++*p;
        skip_blanks(p);
    } else if (!std::isdigit(static_cast<unsigned char>(**p)) && **p != '*') {
        return false;
    }
    return true;
}

}  // namespace

int http_range_single(const char* value, int64_t* first, int64_t* last) {
    if (value == nullptr) return 0;
    const char* p = value;
    skip_blanks(&p);
    if (!unit(&p, '=')) return 0;
    int64_t a = 0, b = -1;
    if (!digits(&p, &a)) return 0;  // a suffix range starts with '-'
    skip_blanks(&p);
    if (*p != '-') return 0;
    ++p;
    skip_blanks(&p);
    if (std::isdigit(static_cast<unsigned char>(*p)) && !digits(&p, &b)) return 0;
    skip_blanks(&p);
    if (*p != '\0') return 0;  // a second range, or trailing text
    if (b >= 0 && b < a) return 0;
    *first = a;
    *last = b;
    return 1;
}

int http_range_content(const char* value, int64_t* first, int64_t* last, int64_t* total) {
    if (value == nullptr) return 0;
    const char* p = value;
    skip_blanks(&p);
    if (!unit(&p, ' ')) return 0;
    int64_t a = 0, b = 0, t = -1;
    if (!digits(&p, &a) || *p != '-') return 0;
    ++p;
    if (!digits(&p, &b) || *p != '/') return 0;
    ++p;
    if (*p == '*') {
        ++p;
    } else if (!digits(&p, &t)) {
        return 0;
    }
    skip_blanks(&p);
    if (*p != '\0' || b < a || (t >= 0 && b >= t)) return 0;
    *first = a;
    *last = b;
    *total = t;
    return 1;
}
