/*
 * Named local message channels on Unix datagram sockets in the runtime folder. A MessageEndpoint
 * binds the socket file for a name and receives numbered messages; message_post sends one as
 * decimal text to whichever endpoint holds that name. Opening probes first, so a name with a live
 * owner is refused, while a file left behind without a listener is replaced. Closing removes the
 * socket file, and each datagram is "N" or "N W L".
 */
#include "platform/message_endpoint.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/runtime_folder.h"
#include "unix_address.h"

namespace platform {

namespace {

int endpoint_address(std::string_view name, sockaddr_un& addr, std::string& path) {
    // The name maps to a ".msg" file in the runtime folder; both the path and the socket address
    // are filled.
    if (runtime_file(name, ".msg", path) != 0) return -1;
    return detail::unix_address(path, addr);
}

// "N" or "N W L": the number and its parameters, all decimal. false for any
// other text.
bool parse_message(std::string_view text, int& number, long& wparam, long& lparam) {
    const char* at = text.data();
    const char* end = text.data() + text.size();
    auto r = std::from_chars(at, end, number);
    // For example, "5 1 -2" gives 5, 1 and -2. "5 1" fails because a second parameter is missing,
    // and "5  1" fails because of the doubled space.
    if (text.empty() || r.ec != std::errc()) return false;
    wparam = lparam = 0;
    // A bare number such as "7" leaves both parameters 0.
    if (r.ptr == end) return true;
    for (long* param : {&wparam, &lparam}) {
        if (r.ptr == end || *r.ptr != ' ') return false;
        r = std::from_chars(r.ptr + 1, end, *param);
        if (r.ec != std::errc()) return false;
    }
    return r.ptr == end;
}

int post_text(std::string_view name, const std::string& text) {
    sockaddr_un addr;
    std::string path;
    if (endpoint_address(name, addr, path) != 0) return -1;
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // MSG_NOSIGNAL avoids SIGPIPE. A send with no bound receiver fails, and a partial send also
    // counts as failure.
    ssize_t n = ::sendto(fd, text.data(), text.size(), MSG_NOSIGNAL,
                         reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    int e = errno;
    ::close(fd);
    errno = e;
    return n == static_cast<ssize_t>(text.size()) ? 0 : -1;
}

// Whether a live endpoint answers at `addr` (an empty datagram is dropped by
// the receiver, so probing changes nothing).
bool endpoint_alive(const sockaddr_un& addr) {
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A zero-length send succeeds only when something is bound at the address. EAGAIN means a
    // receiver exists but its queue is full, so it still counts as alive; a refused or missing
    // socket does not.
    bool alive = ::sendto(fd, "", 0, MSG_DONTWAIT | MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 ||
                 errno == EAGAIN;
    ::close(fd);
    return alive;
}

}  // namespace

MessageEndpoint::~MessageEndpoint() { close(); }

int MessageEndpoint::open(std::string_view name) {
    // Reopening first releases any socket already held.
    close();
    sockaddr_un addr;
    std::string path;
    if (endpoint_address(name, addr, path) != 0) return -1;
    if (endpoint_alive(addr)) {
        errno = EADDRINUSE;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    ::unlink(path.c_str());  // what a dead program left
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int e = errno;
        ::close(fd);
        errno = e;
        return -1;
    }
    // The fields are set only after bind succeeds, so a failure leaves the endpoint closed.
    fd_ = fd;
    path_ = path;
    return 0;
}

void MessageEndpoint::close() {
    if (fd_ >= 0) {
        ::close(fd_);
        ::unlink(path_.c_str());
        fd_ = -1;
        path_.clear();
    }
}

// Returns 1 with a message, 0 when the wait ran out, and -1 on error. A negative wait_ms makes
// poll wait without limit.
int MessageEndpoint::receive(int* message, int wait_ms, long* wparam, long* lparam) {
    if (fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, wait_ms);
        // An interrupted poll restarts with the full wait again.
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return r;
        // A longer datagram is cut to these 80 bytes before parsing.
        char buf[80];
        ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        // EAGAIN means the datagram poll reported is no longer there, so polling resumes.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) return -1;
        int number = 0;
        long w = 0, l = 0;
        if (parse_message(std::string_view(buf, static_cast<std::size_t>(n)), number, w, l)) {
            *message = number;
            if (wparam) *wparam = w;
            if (lparam) *lparam = l;
            return 1;
        }
        wait_ms = 0;  // dropped a stray datagram; only look for one already there
    }
}

int message_post(std::string_view name, int message) {
    return post_text(name, std::to_string(message));
}

int message_post(std::string_view name, int message, long wparam, long lparam) {
    return post_text(name, std::to_string(message) + " " + std::to_string(wparam) + " " +
                               std::to_string(lparam));
}

}  // namespace platform
