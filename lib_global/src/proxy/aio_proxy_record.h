// The proxy's own record, private to lib_global/src/proxy: other modules
// reach a proxy only through aio_proxy.h.
//
// Threads: aio_proxy_create fills the record; the hooks and the time
// settings change only while the proxy thread is not running; everything
// else belongs to the proxy thread while it runs. `quit` alone is shared.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "proxy/aio_proxy.h"
#include "tls/tls_hosts.h"

struct ACL_AIO;
struct ACL_ASTREAM;
struct DNS_SERVER;
struct APROXY_ENTRY;

struct AIO_PROXY {
    ACL_AIO* aio = nullptr;            // the event loop, run by the proxy thread
    ACL_ASTREAM* listener = nullptr;   // listening socket
    AIO_PROXY_TIMES times;             // the time settings and the clock seam
    DNS_SERVER* dns_server = nullptr;  // lookups, answered on the proxy thread
    // Connections waiting for the answer for one domain, in arrival order.
    std::unordered_map<std::string, std::vector<APROXY_ENTRY*>> pending;
    int cap_title = 0;                           // page title capture on
    AIO_PROXY_CAN_ACCEL_FN can_accel = nullptr;  // may be null
    AIO_PROXY_ACCEL_FN accel = nullptr;          // may be null
    TLS_CA* tls_ca = nullptr;                    // intercepting HTTPS when set; not owned
    std::vector<TLS_HOST> tls_hosts;             // the sites it intercepts

    // Records still reading their request header: the sweep holds each to
    // the whole-header deadline.
    std::unordered_set<APROXY_ENTRY*> reading;
    int sweep_timer = 0;    // the sweep timer is set
    std::string listen_ip;  // own listening address, for CONNECT loops
    int listen_port = 0;
    std::unique_ptr<std::thread> thread;  // the proxy thread
    std::atomic<int> quit{0};
};
