/*
 * Reads a file whole in 16384-byte chunks, retrying reads cut short by signals. Replaces a file
 * through replace_file with a writer that puts out the whole string, keeping the permission bits
 * of a file already there.
 */
#include "whole_file.h"

#include "replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace platform::detail {

namespace {

int close_keep_errno(int fd) {
    // The close may change errno, so the read's error is saved and put back for the caller.
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
}

}  // namespace

bool read_whole_file(const char* path, std::string& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    out.clear();
    char chunk[16384];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close_keep_errno(fd);
            return false;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

int replace_whole_file(const char* path, const std::string& data, mode_t mode) {
    struct stat st;
    // Only the low 07777 bits (permissions, setuid, setgid, sticky) are kept; the file type bits
    // of st_mode are dropped.
    if (::stat(path, &st) == 0) mode = st.st_mode & 07777;
    return replace_file(
        path, mode, [&](ReplacementFile& file) { return file.write(data.data(), data.size()); });
}

}  // namespace platform::detail
