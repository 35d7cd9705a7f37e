// The machine's network adapters with their IPv4 addresses (the twin of the
// IP Helper adapter list): the P2P client makes one local candidate per
// usable address.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct NetAdapter {
    std::string name;       // the interface name ("lo", "eth0", ...)
    std::uint32_t ip = 0;   // IPv4 address, host byte order
    bool loopback = false;  // the loopback interface
    bool up = false;        // administratively up and running
};

// One entry per IPv4 address of every interface, in the system's order.
// 0, or -1 with errno when the list cannot be read (`out` is then empty).
int net_adapters_list(std::vector<NetAdapter>* out);

}  // namespace platform
