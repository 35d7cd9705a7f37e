// The range worker's redirect rules: scheme, credentials and the address check.
#include "store_http/http_redirect.h"

#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "acl_msg.h"
#include "http_hdr_req.h"
#include "platform/resolver.h"
#include "platform/socket.h"
#include "platform/udp.h"
#include "store_http/http_worker.h"

namespace {

std::atomic<ACL_RESOLVE_FN> g_resolver{nullptr};

// Length of the scheme of `url` with its ':' (RFC 3986 section 3.1), or 0 for
// a reference without one. A first path segment cannot hold a ':', so a
// leading "letters:" is always a scheme.
size_t scheme_end(const char* url) {
    if (!std::isalpha(static_cast<unsigned char>(url[0]))) return 0;
    size_t i = 1;
    while (std::isalnum(static_cast<unsigned char>(url[i])) || url[i] == '+' || url[i] == '-' ||
           url[i] == '.')
        i++;
    return url[i] == ':' ? i + 1 : 0;
}

// The host part of a worker's address "host:port".
std::string host_of(const std::string& addr) { return addr.substr(0, addr.rfind(':')); }

// Every address of `host` may be reached for another host than the browser's.
bool host_public(const std::string& host) {
    std::vector<std::string> addrs;
    std::string why;
    int rc = 0;
    ACL_RESOLVE_FN fn = g_resolver.load();
    if (platform::is_ipv4_text(host.c_str()))
        addrs.push_back(host);
    else if (fn != nullptr)
        rc = fn(host.c_str(), addrs, why);
    else
        rc = platform::resolve_ipv4(host.c_str(), addrs, why);
    if (rc != 0 || addrs.empty()) {
        acl_msg_error("%s(%d): resolve(%s) error(%s)", __func__, __LINE__, host.c_str(),
                      why.c_str());
        return false;
    }
    bool ok = true;
    for (const std::string& ip : addrs) {
        if (!http_redirect_addr_public(ip.c_str())) {
            acl_msg_warn("%s(%d): host(%s) has the address(%s) that is not public", __func__,
                         __LINE__, host.c_str(), ip.c_str());
            ok = false;
        }
    }
    return ok;
}

}  // namespace

void http_redirect_set_resolver_seam(ACL_RESOLVE_FN fn) { g_resolver.store(fn); }

int http_redirect_addr_public(const char* ip) {
    uint32_t v = 0;
    if (ip == nullptr || platform::ipv4_parse(ip, &v) != 0) return 0;
    struct Block {
        uint32_t net;
        int bits;
    };
    static const Block kClosed[] = {
        {0x00000000, 8},   // unspecified, "this network"
        {0x7F000000, 8},   // loopback
        {0x0A000000, 8},   // private
        {0x64400000, 10},  // shared address space behind carrier NAT
        {0xA9FE0000, 16},  // link-local
        {0xAC100000, 12},  // private
        {0xC0A80000, 16},  // private
        {0xE0000000, 3},   // multicast, reserved, broadcast
    };
    for (const Block& b : kClosed) {
        const uint32_t mask = ~uint32_t{0} << (32 - b.bits);
        if ((v & mask) == b.net) return 0;
    }
    return 1;
}

HTTP_HDR_REQ* http_redirect_follow(const HTTP_HDR_REQ* browser, const HTTP_HDR_REQ* current,
                                   const char* location) {
    if (browser == nullptr || current == nullptr || location == nullptr)
        acl_msg_fatal("%s(%d): input null", __func__, __LINE__);
    std::string url(location);
    // A move to another scheme cannot be the same resource over the same
    // kind of connection (and HTTPS never falls back to plain HTTP).
    const char* scheme = current->secure ? "https:" : "http:";
    const size_t scheme_len = strlen(scheme);
    if (url.compare(0, 2, "//") == 0) {
        url.insert(0, scheme);  // a reference without scheme keeps the current one
    } else if (size_t n = scheme_end(url.c_str())) {
        if (n != scheme_len || strncasecmp(url.c_str(), scheme, scheme_len) != 0) {
            acl_msg_error("%s(%d): redirect to another scheme refused, Location:%s", __func__,
                          __LINE__, location);
            return nullptr;
        }
    }
    HTTP_HDR_REQ* next = http_hdr_req_redirect(current, url.c_str());
    if (next == nullptr) return nullptr;
    next->secure = current->secure;
    const std::string to = http_worker_addr(next);
    if (to == http_worker_addr(browser)) return next;

    const int dropped = http_hdr_req_drop_credentials(next);
    const std::string host = host_of(to);
    if (host.empty() || !host_public(host)) {
        acl_msg_error("%s(%d): redirect to %s refused: not the browser's host(%s) and not public",
                      __func__, __LINE__, to.c_str(), http_worker_addr(browser).c_str());
        http_hdr_req_free(next);
        return nullptr;
    }
    acl_debug(ACL_DEBUG_STORE_HTTP, 2)(
        "%s(%d): redirect to another host(%s), %d credentials dropped", __func__, __LINE__,
        to.c_str(), dropped);
    return next;
}
