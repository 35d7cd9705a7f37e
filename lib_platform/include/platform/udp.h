// UDP sockets over IPv4: the P2P client's server channel and the stand-in
// session and STUN servers.
//
// Addresses are IPv4 numbers in host byte order with their port; the text
// forms are "a.b.c.d" and "a.b.c.d:port". Every call returns 0 (or a byte
// count) on success and -1 with the reason in errno. A connected socket that
// sent to a port where nothing listens may see its next receive fail with
// ECONNREFUSED; callers treat that like any failed read.
//
// Every send passes the test seam for network faults declared at the end of
// this file; it is off unless a test turns it on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

struct UdpAddr {
    std::uint32_t ip = 0;  // host byte order
    std::uint16_t port = 0;
};

// "a.b.c.d" into a host-order number. 0, or -1 (EINVAL) for other text.
int ipv4_parse(const char* text, std::uint32_t* ip);
std::string ipv4_text(std::uint32_t ip);
std::string udp_addr_text(const UdpAddr& addr);  // "a.b.c.d:port"

// Owns one datagram socket (closed on exec) and closes it when destroyed.
// Sends and receives may come from different threads at once.
class UdpSocket {
  public:
    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(UdpSocket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    UdpSocket& operator=(UdpSocket&& o) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // A new unbound socket.
    int open();
    bool valid() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Binds to ip:port (port 0 picks a free one).
    int bind(const UdpAddr& addr);
    // Fixes the peer: send() and recv() then talk to it alone.
    int connect(const UdpAddr& addr);
    int local_addr(UdpAddr* out) const;

    long send(const void* buf, std::size_t len);
    long send_to(const void* buf, std::size_t len, const UdpAddr& to);
    // One datagram (cut to `len`); `from` gets the sender when given.
    long recv(void* buf, std::size_t len, UdpAddr* from = nullptr);

    // 1 when a datagram (or an error) waits, 0 after `timeout_ms`, -1 on a
    // failed wait (EINTR included).
    int wait_readable(int timeout_ms) const;

    void close();

  private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Test seam: network faults on every UDP send of the process (drop, duplicate,
// delay and so reorder), so tests see what a lossy network does to the P2P
// client, the stand-in servers and the real programs. Production never turns
// it on. A test turns it on:
//   - in its own process with udp_test_faults_set();
//   - in a child process (tarvoproxy, tarvo_sessionsvr, a test peer) through
//     the environment variable TARVO_TEST_UDP_FAULTS, read once, at the
//     process's first UDP send:
//
//         TARVO_TEST_UDP_FAULTS="drop=30,dup=5,delay=10,delay_ms=40,seed=7"
//
//     comma-separated key=value pairs, each optional, whole numbers:
//         drop      percent of the datagrams that are not sent (0-100)
//         dup       percent of the datagrams sent that go out twice (0-100)
//         delay     percent of the datagrams sent that are held back (0-100);
//                   later datagrams overtake them, which reorders
//         delay_ms  the longest hold, in ms (1-10000; default 50); each held
//                   datagram waits a uniform 1..delay_ms
//         seed      the seed of the rule's random sequence (default 1)
//     An empty value turns nothing on. Text that does not read this way ends
//     the process with a line on stderr: a test must never pass believing the
//     faults were on.
//
// The rule: one generator, seeded as given, draws for each send in turn
// whether it is dropped, then whether it is duplicated, then whether it is
// held back. The sender is told the full length in every case, as for a
// datagram lost on the way. A held datagram is sent by the seam's own thread
// from a duplicate of the socket's descriptor, so a socket closed meanwhile
// is no hazard.
struct UdpTestFaults {
    int drop_percent = 0;
    int dup_percent = 0;
    int delay_percent = 0;
    int delay_max_ms = 50;
    std::uint64_t seed = 1;
};

// Reads TARVO_TEST_UDP_FAULTS's syntax. 0, or -1 for text that does not read.
int udp_test_faults_parse(const char* text, UdpTestFaults* out);

// Turns the faults on for this process (all percentages 0: off) and starts the
// rule's sequence anew from the seed. It replaces what the variable set.
void udp_test_faults_set(const UdpTestFaults& faults);

// What the seam did since the process started.
struct UdpTestFaultCounts {
    std::uint64_t seen = 0;  // sends that passed through the seam while on
    std::uint64_t dropped = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t delayed = 0;
};
UdpTestFaultCounts udp_test_fault_counts();

}  // namespace platform
