// One ranged request to the origin, for comparing samples.
#include "store_http/http_probe.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "acl_msg.h"
#include "acl_vstream.h"
#include "http_chat_sync.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "http_res.h"
#include "store_http/http_worker.h"

namespace {

// Sends the built request and reads the answer's header. It accepts only a 206 whose Content-Range
// is exactly [from, from+len-1]. It then reads the body until `out` holds len bytes. On any
// failure it returns -1, and the caller discards whatever part of the body was already appended.
int probe(ACL_VSTREAM* server, HTTP_HDR_REQ* req, HTTP_HDR_RES* res, int64_t from, int64_t len,
          std::string& out) {
    std::string text;
    http_hdr_build_request(req, text);
    if (acl_vstream_writen(server, text.data(), text.size()) == ACL_VSTREAM_EOF) {
        acl_msg_error("%s(%d): write request error", __func__, __LINE__);
        return -1;
    }
    if (http_hdr_res_get_sync(res, server, HTTP_WORKER_TIMEOUT) != HTTP_CHAT_OK ||
        http_hdr_res_parse(res) != 0) {
        acl_msg_error("%s(%d): get res hdr error", __func__, __LINE__);
        return -1;
    }
    // For from=100 and len=50 the required range is 100-149, so a 200 with the whole resource or a
    // 206 for a shifted range is refused before any body byte is read.
    if (res->reply_status != 206 || !http_support_range(res, from, from + len - 1)) {
        acl_msg_error("%s(%d): origin answered %d, not the range", __func__, __LINE__,
                      res->reply_status);
        return -1;
    }
    HTTP_RES* body = http_res_new(res);
    char buf[HTTP_WORKER_BUF];
    int rc = 0;
    while (static_cast<int64_t>(out.size()) < len) {
        // Each read is capped at the bytes still missing, so the loop never reads past the range:
        // with 10 bytes left and a larger buffer it asks for 10.
        int want = static_cast<int>(
            std::min<int64_t>(sizeof(buf), len - static_cast<int64_t>(out.size())));
        int n = http_res_body_get_sync2(body, server, buf, want);
        // A zero or negative count means the body ended or failed before len bytes arrived.
        if (n <= 0) {
            acl_msg_error("%s(%d): body short, %d of %lld", __func__, __LINE__,
                          static_cast<int>(out.size()), static_cast<long long>(len));
            rc = -1;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The body reader is freed on both the success and error paths; the header `res` stays the
    // caller's to free.
    http_res_free(body);
    return rc;
}

}  // namespace

// Opens its own connection to the template's address, with TLS when the template is secure. It
// sends a clone of the template carrying a Range for exactly len bytes. `out` ends up either
// holding all len bytes or empty.
int http_probe_range(const HTTP_HDR_REQ* tmpl, int64_t from, int64_t len, std::string& out) {
    out.clear();
    // Bad arguments are fatal, not an error return.
    if (tmpl == nullptr || from < 0 || len <= 0)
        acl_msg_fatal("%s(%d): input invalid", __func__, __LINE__);
    std::string addr = http_worker_addr(tmpl);
    ACL_VSTREAM* server = acl_vstream_connect_ex(addr.c_str(), ACL_BLOCKING, HTTP_WORKER_TIMEOUT,
                                                 HTTP_WORKER_TIMEOUT, HTTP_WORKER_BUF);
    if (server == nullptr) {
        acl_msg_error("%s(%d): connect server(%s) error", __func__, __LINE__, addr.c_str());
        return -1;
    }
    if (http_worker_tls(server, tmpl, addr) < 0) {
        acl_vstream_close(server);
        return -1;
    }
    // The Range header goes on a clone so the caller's template is left unchanged.
    HTTP_HDR_REQ* req = http_hdr_req_clone(tmpl);
    char range[64];
    std::snprintf(range, sizeof(range), "bytes=%lld-%lld", static_cast<long long>(from),
                  static_cast<long long>(from + len - 1));
    http_hdr_entry_replace(&req->hdr, "Range", range, 1);
    HTTP_HDR_RES* res = http_hdr_res_new();
    int rc = probe(server, req, res, from, len, out);
    http_hdr_res_free(res);
    http_hdr_req_free(req);
    acl_vstream_close(server);
    // A partial body is never handed back.
    if (rc != 0) out.clear();
    return rc;
}
