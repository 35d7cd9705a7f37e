// The sites whose HTTPS traffic the proxy may open: `hosts=` of [https].
//
// The list is "entry;entry;...", each entry a domain (the name itself and
// every name below it) or an IP address (v4, or v6 in brackets when a port
// follows), optionally with ":port" (443 when absent). Names compare without
// regard to letter case; a trailing dot is dropped.
#pragma once

#include <string>
#include <vector>

struct TLS_HOST {
    std::string name;  // lower-case domain, or the address as text
    bool is_ip = false;
    int port = 443;
};

// Parses `text` into `out` (emptied first). An entry that is neither a
// domain nor an address, or whose port is not 1..65535, is logged and left
// out. Returns the count kept.
int tls_hosts_parse(const std::string& text, std::vector<TLS_HOST>* out);

// Whether `host` (as a CONNECT line names it) on `port` is one of the list:
// an address matches exactly, a name matches a listed domain or lies below it.
bool tls_hosts_match(const std::vector<TLS_HOST>& hosts, const std::string& host, int port);

// Whether `host` is covered by the list on any port: what the local
// authority may sign for.
bool tls_hosts_cover(const std::vector<TLS_HOST>& hosts, const std::string& host);
