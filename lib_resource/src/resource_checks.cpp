// The acceleration path's questions: may a download be kept, stored in part,
// fetched over how many connections. They read g_client's filter and space
// figures and change nothing.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "acl_msg.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "p2p_filter.h"
#include "p2p_resource.h"

namespace {

// True only for non-null text that contains P2P_RESOURCE_WHOLE_FILE_SITE anywhere; an absent
// header comes back null and so never matches.
bool contains_site(const char* text) {
    return text != nullptr && std::strstr(text, P2P_RESOURCE_WHOLE_FILE_SITE) != nullptr;
}

// Matches on the request's host or on a Server entry in the request's own headers.
bool is_whole_file_site(const HTTP_HDR_REQ* req) {
    return contains_site(req->host) || contains_site(http_hdr_entry_value(&req->hdr, "Server"));
}

}  // namespace

bool resource_can_accelerate(const HTTP_HDR_REQ* req, const HTTP_HDR_RES* res) {
    if (req == nullptr) acl_msg_fatal("%s(%d): hdr_req is null.", __func__, __LINE__);
    if (res == nullptr) acl_msg_fatal("%s(%d): hdr_res is null.", __func__, __LINE__);
    std::int64_t len = res->hdr.content_length;
    // A negative content length skips the space check; otherwise the free space must exceed the
    // length, so 1000 free bytes refuse a 1000-byte body.
    if (len >= 0 && g_client.disk_free_space.load() <= static_cast<std::uint64_t>(len)) {
        acl_msg_info("%s(%d): disk space is full.", __func__, __LINE__);
        return false;
    }
    char url[1024];
    // The filter sees the whole URL lowercased, path included; snprintf cuts anything past 1023
    // characters instead of overflowing the buffer.
    std::snprintf(url, sizeof(url), "http://%s%s", req->host, req->url_part.c_str());
    for (char* p = url; *p; p++)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    const char* type = http_hdr_entry_value(&res->hdr, "Content-Type");
    if (type == nullptr || g_client.filter == nullptr) return false;
    // Negative means the filter failed and zero means no match; only a positive result
    // accelerates, and a missing Content-Type or filter refuses before the filter is asked.
    int ret = p2p_filter_check(g_client.filter, url, type);
    if (ret < 0) {
        acl_msg_error("%s, %s(%d): p2p_filter_check error.", __FILE__, __func__, __LINE__);
        return false;
    }
    if (ret == 0) {
        acl_msg_info("%s(%d): is not a p2p resource.", __func__, __LINE__);
        return false;
    }
    return true;
}

bool resource_has_space(std::uint64_t size) {
    // Both limits are strict: a size equal to space_left or to the free disk space does not fit.
    return size < g_client.space_left.load() && size < g_client.disk_free_space.load();
}

bool resource_can_part_save(const HTTP_HDR_REQ* req) {
    if (is_whole_file_site(req)) {
        acl_msg_info("%s(%d): Can not part save.", __func__, __LINE__);
        return false;
    }
    acl_msg_info("%s(%d): Can part save.", __func__, __LINE__);
    return true;
}

int resource_max_connections(const HTTP_HDR_REQ* req, const HTTP_HDR_RES* res) {
    // Five connections when there is no Transfer-Encoding entry, one otherwise; then a missing
    // "Accept-Ranges: bytes" (any letter case) or a whole-file site forces one.
    int n = http_hdr_entry_value(&res->hdr, "Transfer-Encoding") == nullptr ? 5 : 1;
    const char* ranges = http_hdr_entry_value(&res->hdr, "Accept-Ranges");
    if (ranges == nullptr || strcasecmp(ranges, "bytes") != 0) n = 1;
    if (is_whole_file_site(req)) {
        http_hdr_print(&req->hdr, "request");
        http_hdr_print(&res->hdr, "respond");
        n = 1;
    }
    return n;
}
