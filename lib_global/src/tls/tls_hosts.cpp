// Parsing and matching of the intercepted-site list.
#include "tls/tls_hosts.h"

#include <openssl/x509v3.h>

#include <cctype>
#include <cstdlib>

#include "acl_msg.h"

namespace {

// Lowers one byte at a time. The unsigned cast keeps bytes above 127 from reaching tolower as
// negative values.
std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Strips blanks, tabs and line ends from both ends. An all-blank string gives "", which the parser
// then skips.
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

bool is_address(const std::string& s) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(s.c_str());
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

// A host name as DNS spells it: labels of letters, digits and '-', none empty.
bool is_domain(const std::string& s) {
    // 253 is the longest name DNS allows in text, and 63 the longest label.
    if (s.empty() || s.size() > 253) return false;
    size_t label = 0;
    for (char c : s) {
        if (c == '.') {
            // A leading dot or ".." fails here because the label before it is empty.
            if (label == 0) return false;
            label = 0;
            continue;
        }
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
        if (++label > 63) return false;
    }
    // A trailing dot leaves label at 0 and fails. canonical() removes one trailing dot before this
    // runs.
    return label > 0;
}

// Splits "host[:port]" / "[v6]:port" / "v6". -1 for a bad port.
int split_entry(const std::string& entry, std::string* host, int* port) {
    *port = 443;
    std::string port_text;
    // "[::1]:8443" gives host "::1" and port 8443, and "[::1]" alone keeps 443. Anything after ']'
    // other than ':' is refused.
    if (!entry.empty() && entry[0] == '[') {
        size_t close = entry.find(']');
        if (close == std::string::npos) return -1;
        *host = entry.substr(1, close - 1);
        if (close + 1 < entry.size()) {
            if (entry[close + 1] != ':') return -1;
            port_text = entry.substr(close + 2);
        }
    } else if (entry.find(':') != entry.rfind(':')) {
        *host = entry;  // a bare IPv6 address
    } else {
        size_t colon = entry.find(':');
        *host = entry.substr(0, colon);
        if (colon != std::string::npos) port_text = entry.substr(colon + 1);
    }
    // A trailing colon with nothing after it ("a.com:") also enters here, and is refused below
    // because its port text is empty.
    if (!port_text.empty() || entry.back() == ':') {
        char* end = nullptr;
        long p = std::strtol(port_text.c_str(), &end, 10);
        // end must reach the text's end, so "8443x" fails. 0 and values above 65535 are out of
        // range.
        if (port_text.empty() || *end != '\0' || p < 1 || p > 65535) return -1;
        *port = static_cast<int>(p);
    }
    return 0;
}

bool covers(const TLS_HOST& h, const std::string& name) {
    if (h.is_ip) return h.name == name;
    if (name == h.name) return true;
    return name.size() > h.name.size() &&
           name.compare(name.size() - h.name.size(), h.name.size(), h.name) == 0 &&
           name[name.size() - h.name.size() - 1] == '.';
}

std::string canonical(const std::string& host) {
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    h = lower(h);
    if (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

}  // namespace

int tls_hosts_parse(const std::string& text, std::vector<TLS_HOST>* out) {
    out->clear();
    size_t begin = 0;
    // "<=" lets the piece after the last ';' be read, and begin then jumps past the end to stop.
    // "a.com; b.com:8443;" yields a.com:443 and b.com:8443, and the empty tail is skipped.
    while (begin <= text.size()) {
        size_t semi = text.find(';', begin);
        std::string entry =
            trim(text.substr(begin, semi == std::string::npos ? std::string::npos : semi - begin));
        begin = semi == std::string::npos ? text.size() + 1 : semi + 1;
        if (entry.empty()) continue;
        TLS_HOST h;
        std::string host;
        // A bad entry is warned about and dropped; the rest of the list still parses.
        if (split_entry(entry, &host, &h.port) < 0) {
            acl_msg_warn("%s(%d): bad https host(%s)", __FUNCTION__, __LINE__, entry.c_str());
            continue;
        }
        h.name = canonical(host);
        h.is_ip = is_address(h.name);
        if (!h.is_ip && !is_domain(h.name)) {
            acl_msg_warn("%s(%d): bad https host(%s)", __FUNCTION__, __LINE__, entry.c_str());
            continue;
        }
        out->push_back(h);
    }
    return static_cast<int>(out->size());
}

// The port must equal the entry's own, which is 443 unless one was written.
bool tls_hosts_match(const std::vector<TLS_HOST>& hosts, const std::string& host, int port) {
    std::string name = canonical(host);
    for (const TLS_HOST& h : hosts)
        if (h.port == port && covers(h, name)) return true;
    return false;
}

bool tls_hosts_cover(const std::vector<TLS_HOST>& hosts, const std::string& host) {
    std::string name = canonical(host);
    for (const TLS_HOST& h : hosts)
        if (covers(h, name)) return true;
    return false;
}
