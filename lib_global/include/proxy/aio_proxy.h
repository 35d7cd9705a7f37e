// aio_proxy: the local HTTP proxy. One proxy per process; it owns one event
// loop that runs on the proxy thread and serves every browser connection and
// its web-server connection there.
//
// One browser connection carries exactly one request: every request sent on
// and every response relayed carries "Connection: close".
//
// Road of a request: accept -> read and check the request header (framing,
// within 64 KiB and 60 s; loop test with the x-via-tarvospeed header; the
// request-target names the server) -> DNS (dns_server) -> connect, trying the
// answer's addresses in turn -> send header and body (or open a CONNECT
// tunnel) -> read the response header -> either hand both sockets to the
// acceleration hooks (GET only) or relay header and body to the browser.
// Every method is forwarded; hop-by-hop fields stay here.
//
// Lifecycle: aio_proxy_create makes the proxy; aio_proxy_start starts its
// thread, which runs until aio_proxy_stop (the service never stops it). While
// the thread runs only the proxy thread touches the proxy and its records:
// the hooks and the time settings are set before it starts (or while it is
// stopped).
//
// AIO_PROXY is the proxy's own record (lib_global/src/proxy/aio_proxy_record.h):
// other modules hold a pointer and use the functions below.
#pragma once

#include <ctime>

#include "proxy/proxy_replies.h"

#include <vector>

#include "tls/tls_hosts.h"

struct ACL_VSTREAM;
struct TLS_CA;
struct HTTP_HDR_REQ;
struct HTTP_HDR_RES;
struct AIO_PROXY;

#define AIO_PROXY_CONN_TIMEOUT 300   // seconds for a connect to a web server
#define AIO_PROXY_RW_TIMEOUT 300     // seconds without progress on a read or write
#define AIO_PROXY_LISTEN_TIMEOUT 30  // seconds between idle wake-ups of the listener
// The system's largest listen queue: Windows reads SOMAXCONN so, and Linux
// cuts any larger backlog to net.core.somaxconn. A short queue stalls and
// resets browsers that open hundreds of connections at once.
#define AIO_PROXY_LISTEN_BACKLOG 0x7fffffff
#define AIO_PROXY_HDR_TIMEOUT 60    // seconds from a request header's first byte to its end
#define AIO_PROXY_DNS_LIFETIME 300  // seconds a DNS answer is cached
#define AIO_PROXY_MAX_RETRY 3       // resends when a server closes before answering

// Asked with each response header: non-zero diverts the response to the
// accelerate hook.
typedef int (*AIO_PROXY_CAN_ACCEL_FN)(HTTP_HDR_REQ* hdr_req, HTTP_HDR_RES* hdr_res);

// Takes over both connections: the two blocking buffered streams and the two
// header clones belong to the hook from the call on.
typedef void (*AIO_PROXY_ACCEL_FN)(ACL_VSTREAM* client, ACL_VSTREAM* server, HTTP_HDR_REQ* hdr_req,
                                   HTTP_HDR_RES* hdr_res);

// Where the proxy reads the time for the whole-header deadline (seconds).
typedef time_t (*AIO_PROXY_CLOCK_FN)(void);

// The proxy's time settings, in seconds. aio_proxy_create sets the defaults
// below; tests shorten them.
struct AIO_PROXY_TIMES {
    int conn_timeout = AIO_PROXY_CONN_TIMEOUT;      // a connect to a web server
    int rw_timeout = AIO_PROXY_RW_TIMEOUT;          // a read or write without progress
    int listen_timeout = AIO_PROXY_LISTEN_TIMEOUT;  // between idle wake-ups of the listener
    int hdr_timeout = AIO_PROXY_HDR_TIMEOUT;        // a request header's first byte to its end
    AIO_PROXY_CLOCK_FN clock_seam = nullptr;        // test seam; null: the system clock
};

// Listens on `addr` ("ip:port", backlog AIO_PROXY_LISTEN_BACKLOG) and builds the proxy with its
// loop and DNS service. Null with "listen addr(%s) error" when the address
// cannot be listened on.
AIO_PROXY* aio_proxy_create(const char* addr, int cap_title);

// Stores both hooks; the acceleration path runs only when both are set.
// Ignored for a null proxy. Call before aio_proxy_start.
void aio_proxy_set_accel_hooks(AIO_PROXY* proxy, AIO_PROXY_CAN_ACCEL_FN can_accel,
                               AIO_PROXY_ACCEL_FN accel);

// Intercepts HTTPS for `hosts`: a CONNECT to a listed host and port is
// answered by the proxy itself, which speaks TLS with the browser under a
// leaf of `ca` and reads the requests inside as it reads plain ones (their
// URLs are https://host/...); their server is spoken to over verified TLS.
// Every other CONNECT is tunneled. `ca` stays the caller's and must outlive
// the proxy. A null `ca` turns interception off. Call before aio_proxy_start.
void aio_proxy_set_tls(AIO_PROXY* proxy, TLS_CA* ca, const std::vector<TLS_HOST>& hosts);

// Replaces the time settings. 0, or -1 (nothing changed) while the proxy
// thread runs: the loop reads them without a lock.
int aio_proxy_set_times(AIO_PROXY* proxy, const AIO_PROXY_TIMES& times);
AIO_PROXY_TIMES aio_proxy_times(const AIO_PROXY* proxy);

// The port the proxy listens on (the one the system picked for port 0).
int aio_proxy_listen_port(const AIO_PROXY* proxy);

// Starts the proxy thread. 0, or -1 when it runs already or cannot start.
int aio_proxy_start(AIO_PROXY* proxy);

// Ends the proxy thread after its current loop pass and waits for it (tests;
// the service never stops its proxy). Connections open at that moment stay
// as they are.
void aio_proxy_stop(AIO_PROXY* proxy);

// This process's identity in x-via-tarvospeed: "tarvospeed-<pid>".
const char* aio_proxy_via(void);
