// The UDP fault seam's hook into the sends of udp.cpp (see platform/udp.h).
#pragma once

#include <netinet/in.h>

#include <cstddef>

namespace platform {

// Whether the seam is on (reads TARVO_TEST_UDP_FAULTS on the first call).
bool udp_test_faults_on();

// Sends one datagram through the rule: on `fd`'s connected peer when `to` is
// null. The length, or -1 with errno when the real send failed.
long udp_test_faults_send(int fd, const void* buf, std::size_t len, const sockaddr_in* to);

}  // namespace platform
