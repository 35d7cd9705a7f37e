/*
 * Wraps IPv4 TCP sockets and descriptor waiting over the plain system calls, returning -1 with
 * errno as the calls leave it. Descriptors are made close-on-exec. FdHandle owns one descriptor
 * and closes the old one when given another. Addresses are read with inet_pton into a sockaddr_in
 * and written back as "a.b.c.d:port" by addr_text through SafeText.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sigsafe.h"

namespace platform {

FdHandle& FdHandle::operator=(FdHandle&& other) noexcept {
    // Takes other's descriptor, closing the one held before; other is left holding none.
    if (this != &other) reset(other.release());
    return *this;
}

int FdHandle::release() {
    int fd = fd_;
    fd_ = INVALID_SOCKET_FD;
    return fd;
}

void FdHandle::reset(int fd) {
    // Resetting to the descriptor already held keeps it open.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

namespace {

int fill_addr(sockaddr_in& sa, const char* ip, int port) {
    std::memset(&sa, 0, sizeof(sa));
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    // A null or empty ip means any local address; text inet_pton rejects fails with EINVAL.
    if (ip == nullptr || *ip == '\0') {
        sa.sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    if (::inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

// "a.b.c.d:port". Written by hand: every accepted connection names its peer,
// and inet_ntop with a number conversion cost more than the rest of the accept.
void addr_text(const sockaddr_in& sa, std::string& out) {
    char buf[sizeof("255.255.255.255:65535")];
    SafeText text(buf, sizeof(buf));
    const auto* ip = reinterpret_cast<const unsigned char*>(&sa.sin_addr);
    for (int i = 0; i < 4; i++) {
        if (i > 0) text.put_char('.');
        text.put_dec(ip[i]);
    }
    text.put_char(':').put_dec(ntohs(sa.sin_port));
    out.assign(text.c_str(), text.size());
}

}  // namespace

int sock_tcp(bool nonblocking) {
    return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
}

int sock_close(int fd) { return ::close(fd); }

int sock_set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // The second fcntl is skipped when the flag already has the wanted state.
    if (want != flags && ::fcntl(fd, F_SETFL, want) < 0) return -1;
    return 0;
}

int sock_is_nonblocking(int fd) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) return -1;
    return (flags & O_NONBLOCK) ? 1 : 0;
}

int sock_set_buffers(int fd, int rcvbuf, int sndbuf) {
    // A size of 0 or less leaves that buffer as the system set it.
    if (rcvbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)) < 0)
        return -1;
    if (sndbuf > 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)) < 0)
        return -1;
    return 0;
}

int sock_set_reuseaddr(int fd) {
    int on = 1;
    return ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
}

int sock_set_nodelay(int fd, bool on) {
    int v = on ? 1 : 0;
    return ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof(v));
}

int sock_connect(int fd, const char* ip, int port) {
    sockaddr_in sa;
    if (fill_addr(sa, ip, port) < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0) return 0;
    if (errno != EINTR) return -1;
    // An interrupted connect goes on in the background.
    errno = EINPROGRESS;
    // A non-blocking socket returns EINPROGRESS for the caller to wait on; a blocking one waits
    // here for writability, retrying interrupted polls, and then reads SO_ERROR for the outcome.
    if (sock_is_nonblocking(fd) == 1) return -1;
    while (fd_wait(fd, WAIT_WRITE, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    int err = sock_pending_error(fd);
    if (err == 0) return 0;
    // err is -1 only when getsockopt failed, and then errno already holds its reason.
    if (err > 0) errno = err;
    return -1;
}

int sock_bind_listen(int fd, const char* ip, int port, int backlog) {
    sockaddr_in sa;
    if (fill_addr(sa, ip, port) < 0) return -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) < 0) return -1;
    return ::listen(fd, backlog);
}

int sock_accept(int listen_fd, std::string* peer, bool nonblocking) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    int fd;
    do {
        fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&sa), &len, flags);
    } while (fd < 0 && errno == EINTR);
    // peer is written only on success and only when given.
    if (fd >= 0 && peer != nullptr) addr_text(sa, *peer);
    return fd;
}

int sock_pending_error(int fd) {
    int err = 0;
    socklen_t len = sizeof(err);
    // Returns the pending error (0 if none), or -1 when getsockopt fails; reading SO_ERROR also
    // clears it.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
    return err;
}

int sock_local_addr(int fd, std::string& out) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    // A non-IPv4 address fails, since addr_text reads only IPv4 fields.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0 || sa.sin_family != AF_INET)
        return -1;
    addr_text(sa, out);
    return 0;
}

int sock_peer_addr(int fd, std::string& out) {
    sockaddr_in sa;
    socklen_t len = sizeof(sa);
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) < 0 || sa.sin_family != AF_INET)
        return -1;
    addr_text(sa, out);
    return 0;
}

long sock_recv(int fd, void* buf, std::size_t len) {
    return static_cast<long>(::recv(fd, buf, len, 0));
}

long sock_send(int fd, const void* buf, std::size_t len) {
    // MSG_NOSIGNAL: writing to a closed peer gives EPIPE instead of raising SIGPIPE.
    return static_cast<long>(::send(fd, buf, len, MSG_NOSIGNAL));
}

long sock_send_nowait(int fd, const void* buf, std::size_t len) {
    return static_cast<long>(::send(fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long sock_recv_nowait(int fd, void* buf, std::size_t len) {
    return static_cast<long>(::recv(fd, buf, len, MSG_DONTWAIT));
}

int sock_pair(int fds[2]) { return ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds); }

// Returns 1 when poll reports any event, including an error or hangup, 0 on timeout, -1 with errno
// on failure; any negative timeout waits without limit.
int fd_wait(int fd, int what, int timeout_ms) {
    pollfd p;
    p.fd = fd;
    p.events =
        static_cast<short>(((what & WAIT_READ) ? POLLIN : 0) | ((what & WAIT_WRITE) ? POLLOUT : 0));
    p.revents = 0;
    int n = ::poll(&p, 1, timeout_ms < 0 ? -1 : timeout_ms);
    if (n < 0) return -1;
    return n == 0 ? 0 : 1;
}

int is_ipv4_text(const char* text) {
    in_addr a;
    return text != nullptr && ::inet_pton(AF_INET, text, &a) == 1 ? 1 : 0;
}

}  // namespace platform
