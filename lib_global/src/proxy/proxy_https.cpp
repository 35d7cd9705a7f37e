// HTTPS interception for the listed sites: the proxy ends the browser's TLS
// itself and carries the requests inside along the plain road, with TLS to
// the real server checked as the browser would have checked it.
#include <strings.h>
#include <cstdio>
#include <cstring>
#include <string>

#include "acl_aio.h"
#include "acl_msg.h"
#include "acl_vstream.h"
#include "http_hdr_req.h"
#include "proxy_entry.h"
#include "tls/tls_ca.h"
#include "tls/tls_stream.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

std::string host_only(const char* host) {
    std::string h = host;
    if (!h.empty() && h[0] == '[') {
        size_t close = h.find(']');
        return close == std::string::npos ? h : h.substr(1, close - 1);
    }
    size_t colon = h.find(':');
    if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
    for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return h;
}

std::string html_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void reply_tls_error(APROXY_ENTRY* entry, const char* reason) {
    if (entry->error_sent || entry->client == nullptr) return;
    entry->error_sent = 1;
    char page[1024];
    snprintf(page, sizeof(page), PROXY_REPLY_TLS_ERROR_FMT, html_escaped(reason).c_str());
    aproxy_reply(entry, page);
}

// The 200 has left in clear: from here on the browser speaks TLS.
int tunnel_reply_sent(ACL_ASTREAM* client, void* ctx) {
    const char* myname = "tunnel_reply_sent";
    auto* entry = static_cast<APROXY_ENTRY*>(ctx);
    acl_aio_ctl(client, ACL_AIO_CTL_WRITE_FN, (ACL_AIO_WRITE_FN) nullptr, ACL_AIO_CTL_END);
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (tls_ca_leaf(entry->proxy->tls_ca, entry->https_host, &cert, &key) < 0) return -1;
    int rc = tls_stream_server(acl_aio_vstream(client), cert, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    if (rc < 0) {
        acl_msg_error("%s(%d): no tls towards the browser for %s", myname, __LINE__,
                      entry->https_host.c_str());
        return -1;
    }
    acl_debug(ACL_DEBUG_INTAKE, 2)("%s(%d): intercepting %s:%d", myname, __LINE__,
                                   entry->https_host.c_str(), entry->https_port);
    begin_http_proxy(entry);
    return 0;
}

}  // namespace

bool aproxy_https_intercepts(const APROXY_ENTRY* entry) {
    const AIO_PROXY* proxy = entry->proxy;
    if (proxy->tls_ca == nullptr || entry->https) return false;
    if (strcasecmp(entry->hdr_req->method, "CONNECT") != 0) return false;
    int port = entry->hdr_req->port < 1 ? 443 : entry->hdr_req->port;
    return tls_hosts_match(proxy->tls_hosts, host_only(entry->hdr_req->host), port);
}

void aproxy_https_begin(APROXY_ENTRY* entry) {
    entry->https = 1;
    entry->https_host = host_only(entry->hdr_req->host);
    entry->https_port = entry->hdr_req->port < 1 ? 443 : entry->hdr_req->port;
    acl_aio_ctl(entry->client, ACL_AIO_CTL_WRITE_FN, tunnel_reply_sent, ACL_AIO_CTL_CTX,
                static_cast<void*>(entry), ACL_AIO_CTL_END);
    acl_aio_writen(entry->client, PROXY_REPLY_TUNNEL_OK,
                   static_cast<int>(strlen(PROXY_REPLY_TUNNEL_OK)));
}

void aproxy_https_target(APROXY_ENTRY* entry) {
    if (!entry->https) return;
    // Whatever the Host field says, the request goes where the browser's
    // CONNECT went: the leaf it trusted was made for that host alone.
    HTTP_HDR_REQ* req = entry->hdr_req;
    const char* fmt = entry->https_host.find(':') != std::string::npos ? "[%s]" : "%s";
    int n = snprintf(req->host, sizeof(req->host), fmt, entry->https_host.c_str());
    if (entry->https_port != 443 && n > 0 && static_cast<size_t>(n) < sizeof(req->host))
        snprintf(req->host + n, sizeof(req->host) - static_cast<size_t>(n), ":%d",
                 entry->https_port);
    req->port = entry->https_port;
    req->secure = 1;
}

int aproxy_https_upstream(APROXY_ENTRY* entry) {
    if (!entry->https) return 0;
    if (tls_stream_client(acl_aio_vstream(entry->server), entry->https_host) < 0) {
        reply_tls_error(entry, "no TLS to the server");
        return -1;
    }
    return 0;
}

int aproxy_https_server_closed(ACL_ASTREAM* server, void* ctx) {
    auto* entry = static_cast<APROXY_ENTRY*>(ctx);
    ACL_VSTREAM* vs = acl_aio_vstream(server);
    if (vs != nullptr && !tls_stream_established(vs)) {
        const char* why = acl_vstream_strerror(vs);
        acl_msg_warn("%s(%d): tls to %s:%d failed: %s", __FUNCTION__, __LINE__,
                     entry->https_host.c_str(), entry->https_port, why);
        reply_tls_error(entry, *why ? why : "TLS handshake failed");
    }
    return 0;
}

const char* aproxy_scheme(const APROXY_ENTRY* entry) {
    return entry->hdr_req->secure ? "https://" : "http://";
}

void aio_proxy_set_tls(AIO_PROXY* proxy, TLS_CA* ca, const std::vector<TLS_HOST>& hosts) {
    if (proxy == nullptr || proxy->thread != nullptr) return;
    proxy->tls_ca = ca;
    proxy->tls_hosts = ca != nullptr ? hosts : std::vector<TLS_HOST>();
}
