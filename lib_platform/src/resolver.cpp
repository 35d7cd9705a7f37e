#include "platform/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace platform {

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

struct ResolveSeam {
    std::string text;                          // as set, when it names at least one host
    std::map<std::string, std::string> names;  // lower-case name -> dotted address
};

// Entries that are not "name=a.b.c.d" are left out: a test that misspells
// one sees its name go to the resolver and fail there.
const ResolveSeam& resolve_seam() {
    static const ResolveSeam seam = [] {
        ResolveSeam s;
        const char* env = std::getenv(RESOLVE_SEAM_ENV);
        if (env == nullptr) return s;
        std::istringstream in(env);
        std::string entry;
        while (std::getline(in, entry, ';')) {
            std::size_t eq = entry.find('=');
            if (eq == std::string::npos || eq == 0) continue;
            std::string addr = entry.substr(eq + 1);
            in_addr parsed;
            if (inet_pton(AF_INET, addr.c_str(), &parsed) != 1) continue;
            s.names[lower(entry.substr(0, eq))] = addr;
        }
        if (!s.names.empty()) s.text = env;
        return s;
    }();
    return seam;
}

}  // namespace

const std::string& resolve_test_seam() { return resolve_seam().text; }

int resolve_ipv4(const char* name, std::vector<std::string>& addrs, std::string& error) {
    addrs.clear();
    // A dotted address is its own answer: the proxy connects to such names on
    // every request, and the resolver's own parse of them costs more than the
    // connect's other work. inet_pton takes only the plain form (four numbers
    // up to 255, no leading zeros), which is the text inet_ntop would give.
    in_addr literal;
    if (inet_pton(AF_INET, name, &literal) == 1) {
        addrs.emplace_back(name);
        return 0;
    }
    const ResolveSeam& seam = resolve_seam();
    if (!seam.names.empty()) {
        auto it = seam.names.find(lower(name));
        if (it != seam.names.end()) {
            addrs.push_back(it->second);
            return 0;
        }
    }
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(name, nullptr, &hints, &res);
    if (rc != 0) {
        error = gai_strerror(rc);
        return -1;
    }
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET) continue;
        char text[INET_ADDRSTRLEN];
        const auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sa->sin_addr, text, sizeof(text)) == nullptr) continue;
        if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.emplace_back(text);
    }
    freeaddrinfo(res);
    if (addrs.empty()) {
        error = "no address";
        return -1;
    }
    return 0;
}

}  // namespace platform
