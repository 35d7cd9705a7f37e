// The HTTP range worker: its records, opening its connection with a Range
// header (redirects, the fall-back to one connection, the answer's checks),
// and reading the body.
#include "store_http/http_worker.h"
#include "tls/tls_stream.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "acl_msg.h"
#include "acl_vstream.h"
#include "http_chat_sync.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "http_res.h"
#include "store/store_ctrl_entry.h"
#include "store/store_time.h"
#include "store_http/http_ctrl_entry.h"
#include "store_http/http_redirect.h"

namespace {

// Port appended to plain-HTTP hosts that name none; secure requests always get 443. It is atomic
// so that the setter and the readers need no lock.
std::atomic<int> g_default_port{80};

// The cast relies on the STORE_WORKER record sitting at the start of the block that
// store_worker_alloc sized for an HTTP_WORKER.
HTTP_WORKER* hw_of(STORE_WORKER* w) { return reinterpret_cast<HTTP_WORKER*>(w); }

// Frees the body reader, then the response header, then the stream, nulling each. This makes
// repeated calls harmless. The working request is kept.
void close_connection(HTTP_WORKER* hw) {
    if (hw->body != nullptr) {
        http_res_free(hw->body);
        hw->body = nullptr;
    }
    if (hw->res != nullptr) {
        http_hdr_res_free(hw->res);
        hw->res = nullptr;
    }
    if (hw->server != nullptr) {
        acl_vstream_close(hw->server);
        hw->server = nullptr;
    }
}

// Every error path of the worker ends here: the connection is dropped and support_range is
// cleared, so the worker no longer counts as serving a range.
int fail(HTTP_WORKER* hw) {
    close_connection(hw);
    hw->worker.support_range = 0;
    return -1;
}

int buf_size(const STORE_CTRL_ENTRY* entry) {
    return entry->fast ? HTTP_WORKER_FAST_BUF : HTTP_WORKER_BUF;
}

// The Range end is inclusive: off_begin=1000 and off_dlen=500 give "bytes=1000-1499". Replacing,
// not adding, lets each new range overwrite the last.
void set_range(HTTP_WORKER* hw) {
    const STORE_WORKER* w = &hw->worker;
    char range[64];
    std::snprintf(range, sizeof(range), "bytes=%lld-%lld", static_cast<long long>(w->off_begin),
                  static_cast<long long>(w->off_begin + w->off_dlen - 1));
    http_hdr_entry_replace(&hw->req->hdr, "Range", range, 1);
    // The fast schedule asks its next range on the same connection.
    if (w->entry->fast) http_hdr_entry_replace(&hw->req->hdr, "Connection", "keep-alive", 1);
}

// A lower-cased substring search, so "Connection: Close" also matches "close".
bool has_token(const char* value, const char* token) {
    if (value == nullptr) return false;
    std::string v(value);
    for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return v.find(token) != std::string::npos;
}

// The connection may carry another request: the answer was HTTP/1.1 without
// "Connection: close" and its body has been read to the end.
bool reusable(const HTTP_WORKER* hw) {
    // A connection can be reused only if the stream, header and reader all still exist.
    if (hw->server == nullptr || hw->res == nullptr || hw->body == nullptr) return false;
    const HTTP_HDR& hdr = hw->res->hdr;
    if (hdr.version_major != 1 || hdr.version_minor < 1) return false;
    if (has_token(http_hdr_entry_value(&hdr, "Connection"), "close")) return false;
    // HTTP_BODY_WANT_NONE means the answer's framing has nothing left to deliver.
    int64_t max = 0;
    return http_body_want(hw->body->body, &max) == HTTP_BODY_WANT_NONE;
}

// Asks for the worker's range on its open connection; 0 when the answer is
// exactly that range of the same version, else -1 (the connection is closed).
int ask_again(HTTP_WORKER* hw) {
    // Drops the old reader and header but keeps the stream, so the next request goes out on the
    // same connection.
    STORE_WORKER* w = &hw->worker;
    http_res_free(hw->body);
    hw->body = nullptr;
    http_hdr_res_free(hw->res);
    hw->res = nullptr;
    set_range(hw);
    std::string text;
    http_hdr_build_request(hw->req, text);
    if (acl_vstream_writen(hw->server, text.data(), text.size()) == ACL_VSTREAM_EOF)
        return fail(hw);
    hw->res = http_hdr_res_new();
    // These are the same checks start applies on its range path: status 206, the exact range asked
    // for, and the version the download began with.
    if (http_hdr_res_get_sync(hw->res, hw->server, HTTP_WORKER_TIMEOUT) != HTTP_CHAT_OK ||
        http_hdr_res_parse(hw->res) != 0 || hw->res->reply_status != 206 ||
        !http_support_range(hw->res, w->off_begin, w->off_begin + w->off_dlen - 1) ||
        !http_worker_same_version(hw->tmpl_res, w->entry->content_length, hw->res))
        return fail(hw);
    hw->body = http_res_new(hw->res);
    return 0;
}

}  // namespace

// Lower-cases the host, capped at HTTP_WORKER_HOST_MAX-1 chars, and adds a port only when none is
// given. For example, "Example.com" becomes "example.com:80", or "example.com:443" when secure,
// while "host:8080" is kept as is. Redirect checks compare these strings.
std::string http_worker_addr(const HTTP_HDR_REQ* req) {
    std::string host(req->host, strnlen(req->host, HTTP_WORKER_HOST_MAX - 1));
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (host.find(':') == std::string::npos) {
        host.push_back(':');
        host.append(std::to_string(req->secure ? 443 : g_default_port.load()));
    }
    return host;
}

// Plain requests return 0 and leave the stream untouched. For TLS the port after the last ':' is
// cut off, and brackets are stripped: "[::1]:443" gives "::1".
int http_worker_tls(ACL_VSTREAM* server, const HTTP_HDR_REQ* req, const std::string& addr) {
    if (!req->secure) return 0;
    std::string host = addr.substr(0, addr.rfind(':'));
    if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    return tls_stream_client(server, host);
}

// A non-positive port falls back to 80.
void http_worker_set_default_port(int port) { g_default_port = port > 0 ? port : 80; }

int http_worker_default_port(void) { return g_default_port.load(); }

// Takes over the stream already opened for the first answer. The stream's context carries that
// answer's body reader, and clearing it moves the stream to this worker. The length is -1 when the
// content length is unknown, else the bytes from `from` to the end.
STORE_WORKER* http_first_worker_create(STORE_CTRL_ENTRY* entry, ACL_VSTREAM* server, int64_t from) {
    if (server == nullptr) acl_msg_fatal("%s(%d): first_server null", __func__, __LINE__);
    auto* he = reinterpret_cast<HTTP_CTRL_ENTRY*>(entry);
    int64_t len = entry->content_length < 0 ? -1 : entry->content_length - from;
    STORE_WORKER* w = store_worker_alloc(entry, from, len, buf_size(entry), sizeof(HTTP_WORKER));
    HTTP_WORKER* hw = hw_of(w);
    hw->server = server;
    auto* prefetch = static_cast<HTTP_RES*>(server->context);
    server->context = nullptr;
    if (prefetch == nullptr)
        acl_msg_fatal("%s(%d): first_server without body reader", __func__, __LINE__);
    // Own header clone and own copy of the framing state: the job frees its reader.
    hw->res = http_hdr_res_clone(prefetch->hdr_res);
    // Copying the framing state lets this worker go on reading the body where the prefetched
    // reader stopped.
    hw->body = http_res_new(hw->res);
    *hw->body->body = *prefetch->body;
    if (he->hdr_req != nullptr) hw->tmpl_req = http_hdr_req_clone(he->hdr_req);
    // The first worker counts as a range worker only when the entry allows more than one
    // connection.
    w->support_range = entry->max_thread > 1;
    return w;
}

// Each worker owns clones of the entry's request and response; the response clone is the reference
// for version checks.
STORE_WORKER* http_worker_create(STORE_CTRL_ENTRY* entry, int64_t from, int64_t length) {
    auto* he = reinterpret_cast<HTTP_CTRL_ENTRY*>(entry);
    STORE_WORKER* w = store_worker_alloc(entry, from, length, buf_size(entry), sizeof(HTTP_WORKER));
    HTTP_WORKER* hw = hw_of(w);
    if (he->hdr_req != nullptr) hw->tmpl_req = http_hdr_req_clone(he->hdr_req);
    if (he->hdr_res != nullptr) hw->tmpl_res = http_hdr_res_clone(he->hdr_res);
    return w;
}

// Frees the connection, the working request and both templates, and then the base record.
void http_worker_free(STORE_WORKER* worker) {
    HTTP_WORKER* hw = hw_of(worker);
    close_connection(hw);
    if (hw->req != nullptr) http_hdr_req_free(hw->req);
    if (hw->tmpl_req != nullptr) http_hdr_req_free(hw->tmpl_req);
    if (hw->tmpl_res != nullptr) http_hdr_res_free(hw->tmpl_res);
    store_worker_free(worker);
}

// Every call starts from a fresh clone of the template request. The loop follows redirects, up to
// HTTP_WORKER_MAX_REDIRECT, and falls back to a single connection after a 4xx.
int http_worker_start(STORE_WORKER* worker) {
    HTTP_WORKER* hw = hw_of(worker);
    close_connection(hw);
    if (hw->req != nullptr) {
        http_hdr_req_free(hw->req);
        hw->req = nullptr;
    }
    if (hw->tmpl_req == nullptr) acl_msg_fatal("%s(%d): http_ctx null", __func__, __LINE__);
    STORE_CTRL_ENTRY* entry = worker->entry;
    hw->req = http_hdr_req_clone(hw->tmpl_req);
    int retry_cnt = 0;
    for (;;) {
        std::string addr = http_worker_addr(hw->req);
        hw->server = acl_vstream_connect_ex(addr.c_str(), ACL_BLOCKING, HTTP_WORKER_TIMEOUT,
                                            HTTP_WORKER_TIMEOUT, HTTP_WORKER_BUF);
        if (hw->server == nullptr) {
            acl_msg_error("%s(%d): connect server(%s) error", __func__, __LINE__, addr.c_str());
            return fail(hw);
        }
        // Checked as strictly as the browser's own connection was: a server
        // that fails fails this range (the first write says why).
        if (http_worker_tls(hw->server, hw->req, addr) < 0) return fail(hw);
        // With one connection no Range is added, so a 200 carrying the whole body is what is
        // expected.
        if (entry->max_thread > 1) set_range(hw);
        std::string text;
        http_hdr_build_request(hw->req, text);
        if (acl_vstream_writen(hw->server, text.data(), text.size()) == ACL_VSTREAM_EOF)
            return fail(hw);
        hw->res = http_hdr_res_new();
        if (http_hdr_res_get_sync(hw->res, hw->server, HTTP_WORKER_TIMEOUT) != HTTP_CHAT_OK) {
            acl_msg_error("%s: get res hdr error", __func__);
            return fail(hw);
        }
        if (http_hdr_res_parse(hw->res) != 0) {
            acl_msg_error("%s: parse hdr_res error", __func__);
            return fail(hw);
        }
        int status = hw->res->reply_status;
        // Every 3xx from 301 up is treated as a redirect. The connection is closed before retrying
        // because the target may be another host.
        if (status >= 301 && status <= 399) {
            const char* location = http_hdr_entry_value(&hw->res->hdr, "Location");
            if (retry_cnt >= HTTP_WORKER_MAX_REDIRECT) {
                acl_msg_error("%s(%d): too many retry_cnt(%d)", __func__, __LINE__, retry_cnt);
                return fail(hw);
            }
            if (location == nullptr || *location == '\0') {
                acl_msg_error("%s: 302 reply with no Location", __func__);
                return fail(hw);
            }
            acl_debug(ACL_DEBUG_STORE_HTTP, 2)("%s(%d): Redirect to Location:%s", __func__,
                                               __LINE__, location);
            // The template stands in as the browser's request. A target on another host loses its
            // credentials and must resolve only to public addresses.
            HTTP_HDR_REQ* next = http_redirect_follow(hw->tmpl_req, hw->req, location);
            if (next == nullptr) return fail(hw);
            http_hdr_req_free(hw->req);
            hw->req = next;
            close_connection(hw);
            retry_cnt++;
            continue;
        }
        // A 4xx to a ranged request is taken as refusal of ranges. max_thread is lowered to 1 on
        // the shared entry, and the request is retried without Range. A second 4xx at one
        // connection fails, and this retry does not count as a redirect.
        if (status >= 401 && status <= 499) {
            if (entry->max_thread == 1) return fail(hw);
            // The server refuses ranges: the download goes on with one connection.
            entry->max_thread = 1;
            close_connection(hw);
            http_hdr_req_free(hw->req);
            // The fresh clone also drops any redirect target, so the retry begins at the original
            // URL.
            hw->req = http_hdr_req_clone(hw->tmpl_req);
            continue;
        }
        // Any other status, such as a 5xx, fails the worker.
        if (status != 200 && status != 206) return fail(hw);
        if (entry->max_thread < 2) {
            worker->support_range = 0;
        } else if (http_support_range(hw->res, worker->off_begin,
                                      worker->off_begin + worker->off_dlen - 1)) {
            if (!http_worker_same_version(hw->tmpl_res, entry->content_length, hw->res)) {
                // The resource changed since the download began (or another
                // copy of it answered): no byte of this answer may reach the
                // file. The worker ends as a refused one and its range goes
                // back to the planner, for the first connection or a later
                // answer of the first version.
                acl_msg_warn("%s(%d): another version answered, id=%d, refused", __func__, __LINE__,
                             worker->id);
                return fail(hw);
            }
            worker->support_range = 1;
        } else if (worker->support_range) {
            acl_debug(ACL_DEBUG_RANGE_WORKER, 2)("%s(%d): stop this worker thread", __func__,
                                                 __LINE__);
            return fail(hw);
        }
        // The reader is created only on success, and read depends on it.
        hw->body = http_res_new(hw->res);
        return 0;
    }
}

// Reuses the connection when the last answer was read to its end and allows it. A failed ask_again
// has already closed the connection, so start reopens one.
int http_worker_next(STORE_WORKER* worker) {
    HTTP_WORKER* hw = hw_of(worker);
    if (hw->req != nullptr && reusable(hw)) {
        if (ask_again(hw) == 0) return 0;
        acl_debug(ACL_DEBUG_STORE_HTTP, 2)("%s(%d): id=%d, kept connection refused, reopening",
                                           __func__, __LINE__, worker->id);
    }
    return http_worker_start(worker);
}

int http_worker_read(STORE_WORKER* worker, char* buf, int size) {
    HTTP_WORKER* hw = hw_of(worker);
    if (hw->body == nullptr || hw->server == nullptr) return -1;
    int n = http_res_body_get_sync2(hw->body, hw->server, buf, size);
    // End of body and error both give -1; at debug level 3 both headers are printed.
    if (n < 1) {
        if (acl_do_debug(ACL_DEBUG_STORE_HTTP, 3)) {
            if (hw->req != nullptr) http_hdr_print(&hw->req->hdr, "req_hdr");
            if (hw->res != nullptr) http_hdr_print(&hw->res->hdr, "test res hdr");
        }
        return -1;
    }
    return n;
}
