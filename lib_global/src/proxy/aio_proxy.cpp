// The proxy object, its thread, the listener and request intake.
#include "proxy/aio_proxy.h"

#include <strings.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "acl_aio.h"
#include "acl_msg.h"
#include "acl_vstream.h"
#include "http_chat_async.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "platform/self.h"
#include "proxy/html_title.h"
#include "proxy_entry.h"

// Request header that marks a request as having passed through a proxy; its value is the string
// from aio_proxy_via.
#define VIA_NAME "x-via-tarvospeed"

namespace {

char g_via[256];
std::once_flag g_via_once;

// Ends the exchange with the bad-request reply: nothing of the request
// leaves the proxy.
int refuse_request(APROXY_ENTRY* entry) {
    // Returns 0 after closing the entry, so the caller reports the exchange as handled, not
    // failed.
    entry->error_sent = 1;
    aproxy_reply(entry, PROXY_REPLY_BAD_REQUEST);
    aproxy_entry_close(entry);
    return 0;
}

bool absolute_target(const HTTP_HDR_REQ* req) {
    const std::string& target = req->hdr.entries[0]->value;
    return strncasecmp(target.c_str(), "http://", 7) == 0 ||
           strncasecmp(target.c_str(), "https://", 8) == 0;
}

// Runs once the client's request header has been read, or reading failed. The steps are: leave the
// sweep's reading set, parse the header, hand intercepted HTTPS off, check the host, fix Host,
// test for a loop, then start the DNS lookup.
int request_header_ready(int status, void* ctx) {
    const char* myname = "request_header_ready";
    auto* entry = static_cast<APROXY_ENTRY*>(ctx);
    entry->tm_hdr_req = aproxy_entry_stamp(entry);
    // The header is no longer being read, so the sweep's whole-header deadline no longer applies
    // to this entry.
    aproxy_reading_done(entry);

    if (status != 0) {
        acl_debug(ACL_DEBUG_INTAKE, 2)("%s: status(%d) error(%s)", myname, status,
                                       acl_vstream_strerror(acl_aio_vstream(entry->client)));
        // A header past its bound is told so; a broken connection is not.
        if (status == HTTP_CHAT_ERR_TOO_MANY_LINES) return refuse_request(entry);
        return -1;
    }
    if (http_hdr_req_parse_all(entry->hdr_req) < 0) {
        acl_msg_error("%s: parse hdr_req error", myname);
        return refuse_request(entry);
    }

    HTTP_HDR* hdr = &entry->hdr_req->hdr;
    // An intercepted CONNECT leaves here, before the host and Via checks below apply to it.
    if (aproxy_https_intercepts(entry)) {
        aproxy_https_begin(entry);
        return 0;
    }
    aproxy_https_target(entry);
    if (entry->hdr_req->host[0] == 0) {
        // A relative URL without a Host entry names no server.
        acl_msg_error("%s: no host, url(%s)", myname, entry->hdr_req->url_part.c_str());
        return refuse_request(entry);
    }
    if (absolute_target(entry->hdr_req) && !entry->https) {
        // The server is the one the URL names; its Host field says the same,
        // and an HTTP/1.0 request that had none gets one before it leaves as
        // 1.1.
        http_hdr_entry_delete(hdr, "Host");
        http_hdr_put_str(hdr, "Host", entry->hdr_req->host);
    }

    const char* via = aio_proxy_via();
    const char* value = http_hdr_entry_value(hdr, VIA_NAME);
    // The value is compared with this process's own "tarvospeed-<pid>" string. A request already
    // marked by a proxy with another pid passes on unchanged, and an unmarked one gets our mark.
    if (value != nullptr) {
        if (strcasecmp(value, via) == 0) {
            // The request came back to us: forwarding it would loop for ever.
            acl_debug(ACL_DEBUG_INTAKE, 0)("%s(%d): loop tested, via(%s), url(%s%s%s)", myname,
                                           __LINE__, value, aproxy_scheme(entry),
                                           entry->hdr_req->host, entry->hdr_req->url_part.c_str());
            entry->error_sent = 1;
            aproxy_reply(entry, PROXY_REPLY_LOOP);
            aproxy_entry_close(entry);
            return 0;
        }
    } else {
        http_hdr_put_str(hdr, VIA_NAME, via);
    }
    // The exchange continues on the proxy thread once the lookup answers.
    search_dns(entry);
    return 0;
}

// Each accepted connection gets its own entry and starts reading its first request header at once.
int accept_callback(ACL_ASTREAM* client, void* ctx) {
    const char* myname = "accept_callback";
    auto* proxy = static_cast<AIO_PROXY*>(ctx);
    if (client == nullptr) acl_msg_fatal("%s: stream NULL", myname);
    APROXY_ENTRY* entry = aproxy_entry_new(proxy, client);
    begin_http_proxy(entry);
    return 0;
}

void proxy_thread(AIO_PROXY* proxy) {
    // The callbacks and the context are set before acl_aio_accept arms the listener. A listen
    // timeout only calls aproxy_return_zero.
    acl_aio_ctl(proxy->listener, ACL_AIO_CTL_ACCEPT_FN, accept_callback, ACL_AIO_CTL_CLOSE_FN,
                (ACL_AIO_CLOSE_FN) nullptr, ACL_AIO_CTL_TIMEO_FN, aproxy_return_zero,
                ACL_AIO_CTL_TIMEOUT, proxy->times.listen_timeout, ACL_AIO_CTL_CTX,
                static_cast<void*>(proxy), ACL_AIO_CTL_END);
    acl_aio_accept(proxy->listener);
    aproxy_sweep_start(proxy);
    while (!proxy->quit) acl_aio_loop(proxy->aio);
}

}  // namespace

const char* aio_proxy_via(void) {
    // The value is built once for the whole process, so every thread sees the same mark.
    std::call_once(g_via_once,
                   [] { snprintf(g_via, sizeof(g_via), "tarvospeed-%d", platform::process_id()); });
    return g_via;
}

// Clears what an earlier exchange on the same entry left, by resetting the header and freeing the
// response and request objects, before it reads the next request.
void begin_http_proxy(APROXY_ENTRY* entry) {
    http_hdr_req_reset(entry->hdr_req);
    if (entry->hdr_res) {
        http_hdr_res_free(entry->hdr_res);
        entry->hdr_res = nullptr;
    }
    if (entry->http_req) {
        http_req_free(entry->http_req);
        entry->http_req = nullptr;
    }
    if (entry->http_res) {
        http_res_free(entry->http_res);
        entry->http_res = nullptr;
    }
    entry->obuf.clear();
    aproxy_entry_stamp(entry);
    entry->hdr_first_byte = 0;
    // request_header_ready takes the entry out of this set again through aproxy_reading_done.
    entry->proxy->reading.insert(entry);
    http_hdr_req_get_async(entry->hdr_req, entry->client, request_header_ready, entry,
                           entry->proxy->times.rw_timeout);
}

AIO_PROXY* aio_proxy_create(const char* addr, int cap_title) {
    const char* myname = "aio_proxy_create";
    ACL_VSTREAM* sstream =
        acl_vstream_listen_ex(addr, AIO_PROXY_LISTEN_BACKLOG, ACL_NON_BLOCKING, 0, 0);
    if (sstream == nullptr) {
        acl_msg_error("%s(%d): listen addr(%s) error", myname, __LINE__, addr);
        return nullptr;
    }
    auto* proxy = new AIO_PROXY;
    proxy->aio = acl_aio_create(0, 0);
    proxy->listener = acl_aio_open(proxy->aio, sstream);
    proxy->dns_server = dns_server_create(proxy->aio, AIO_PROXY_DNS_LIFETIME);
    proxy->pending.reserve(100);
    const std::string local = acl_vstream_local_addr(sstream);
    size_t colon = local.rfind(':');
    proxy->listen_ip = local.substr(0, colon);
    proxy->listen_port = colon == std::string::npos ? 0 : atoi(local.c_str() + colon + 1);
    proxy->cap_title = cap_title;
    html_title_init(cap_title);
    return proxy;
}

void aio_proxy_set_accel_hooks(AIO_PROXY* proxy, AIO_PROXY_CAN_ACCEL_FN can_accel,
                               AIO_PROXY_ACCEL_FN accel) {
    if (proxy == nullptr) return;
    proxy->can_accel = can_accel;
    proxy->accel = accel;
}

int aio_proxy_set_times(AIO_PROXY* proxy, const AIO_PROXY_TIMES& times) {
    // Settings may change only while the proxy thread is not running.
    if (proxy == nullptr || proxy->thread != nullptr) return -1;
    proxy->times = times;
    return 0;
}

AIO_PROXY_TIMES aio_proxy_times(const AIO_PROXY* proxy) { return proxy->times; }

int aio_proxy_listen_port(const AIO_PROXY* proxy) { return proxy->listen_port; }

int aio_proxy_start(AIO_PROXY* proxy) {
    // quit is cleared here, so a proxy that was stopped can be started again.
    if (proxy == nullptr || proxy->thread != nullptr) return -1;
    proxy->quit = 0;
    proxy->thread = std::make_unique<std::thread>(proxy_thread, proxy);
    return 0;
}

void aio_proxy_stop(AIO_PROXY* proxy) {
    if (proxy == nullptr || proxy->thread == nullptr) return;
    proxy->quit = 1;
    proxy->thread->join();
    // With the thread gone, aio_proxy_start and aio_proxy_set_times accept the proxy again.
    proxy->thread.reset();
}
