/*
 * Lists each IPv4 address on the machine's interfaces. An interface with several addresses appears
 * once per address, and entries of other families or with no address are skipped.
 */
#include "platform/net_adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

namespace platform {

int net_adapters_list(std::vector<NetAdapter>* out) {
    out->clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return -1;
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
        NetAdapter n;
        n.name = a->ifa_name != nullptr ? a->ifa_name : "";
        n.ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
        n.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
        // Up needs both the administrative UP flag and RUNNING.
        n.up = (a->ifa_flags & IFF_UP) != 0 && (a->ifa_flags & IFF_RUNNING) != 0;
        out->push_back(std::move(n));
    }
    ::freeifaddrs(list);
    return 0;
}

}  // namespace platform
