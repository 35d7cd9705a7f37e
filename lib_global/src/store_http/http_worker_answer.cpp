// What a range worker checks in an answer before any byte of it counts: the
// range it states, and that it is the same version of the resource as the
// answer the download began with.
#include <strings.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include "acl_msg.h"
#include "http_hdr_res.h"
#include "store/store_ctrl_entry.h"
#include "store_http/http_worker.h"

namespace {

// The three numbers of "bytes first-last/total"; `total` is -1 for "*".
struct ContentRange {
    int64_t first = 0;
    int64_t last = 0;
    int64_t total = -1;
};

// A decimal number over [b, e). A number beyond 64 bits is no number: the
// range it would state cannot be the one asked for.
bool number(const char* b, const char* e, int64_t* out) {
    if (b == e) return false;
    int64_t v = 0;
    for (const char* c = b; c < e; c++) {
        if (!std::isdigit(static_cast<unsigned char>(*c))) return false;
        const int d = *c - '0';
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    *out = v;
    return true;
}

// Copies the Content-Range value into `buf` and parses it. 1 parsed, 0 absent
// or malformed, -1 a number too long (the value is in `buf` for the log).
int parse_content_range(const HTTP_HDR_RES* res, char (&buf)[256], ContentRange* cr) {
    const char* value = http_hdr_entry_value(&res->hdr, "Content-Range");
    if (value == nullptr) return 0;
    std::snprintf(buf, sizeof(buf), "%s", value);
    if (strncasecmp(buf, "bytes", 5) != 0) return 0;
    const char* p = buf + 5;
    while (*p == ' ' || *p == '\t') p++;
    const char* dash = std::strchr(p, '-');
    if (dash == nullptr || dash == p) return 0;
    const char* slash = std::strchr(dash + 1, '/');
    if (slash == nullptr || slash == dash + 1) return 0;
    for (const char* c = p; c < slash; c++)
        if (c != dash && !std::isdigit(static_cast<unsigned char>(*c))) return 0;
    if (!number(p, dash, &cr->first) || !number(dash + 1, slash, &cr->last)) return -1;
    const char* end = slash + 1 + std::strlen(slash + 1);
    if (std::strcmp(slash + 1, "*") == 0)
        cr->total = -1;
    else if (!number(slash + 1, end, &cr->total))
        cr->total = -2;  // neither a length nor "unknown"
    return 1;
}

// The validator `name` of the first answer, when it had one, is the same in
// `res` (an answer that drops it cannot show it is the same version).
bool same_validator(const HTTP_HDR_RES* first, const HTTP_HDR_RES* res, const char* name) {
    const char* was = http_hdr_entry_value(&first->hdr, name);
    if (was == nullptr) return true;
    const char* now = http_hdr_entry_value(&res->hdr, name);
    if (now != nullptr && std::strcmp(was, now) == 0) return true;
    acl_msg_warn("http_worker_same_version(%d): %s(%s) != first %s(%s)", __LINE__, name,
                 now != nullptr ? now : "none", name, was);
    return false;
}

}  // namespace

int http_support_range(const HTTP_HDR_RES* res, int64_t from, int64_t to) {
    char buf[256];
    ContentRange cr;
    int rc = parse_content_range(res, buf, &cr);
    if (rc == 0) return 0;
    if (rc < 0) {
        acl_msg_warn("%s(%d): number too long, buf(%s)", __func__, __LINE__, buf);
        return 0;
    }
    if (cr.first != from) {
        acl_msg_warn("%s(%d): from(%lld) != off_from(%lld), buf(%s)", __func__, __LINE__,
                     static_cast<long long>(cr.first), static_cast<long long>(from), buf);
        return 0;
    }
    if (cr.last != to) {
        acl_msg_warn("%s(%d): to(%lld) != off_to(%lld), buf(%s)", __func__, __LINE__,
                     static_cast<long long>(cr.last), static_cast<long long>(to), buf);
        return 0;
    }
    acl_debug(ACL_DEBUG_STORE_HTTP, 2)("%s: ok, buf(%s)", __func__, buf);
    return 1;
}

int http_worker_same_version(const HTTP_HDR_RES* first, int64_t length, const HTTP_HDR_RES* res) {
    char buf[256];
    ContentRange cr;
    if (parse_content_range(res, buf, &cr) != 1 || cr.total != length) {
        acl_msg_warn("%s(%d): total length != first content_length(%lld), buf(%s)", __func__,
                     __LINE__, static_cast<long long>(length),
                     http_hdr_entry_value(&res->hdr, "Content-Range") != nullptr ? buf : "none");
        return 0;
    }
    if (first == nullptr) return 1;
    if (!same_validator(first, res, "ETag")) return 0;
    if (!same_validator(first, res, "Last-Modified")) return 0;
    return 1;
}
