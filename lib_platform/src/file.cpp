/*
 * POSIX file helpers that return 0 or -1 with errno set. Whole-file replacement and copying both
 * go through detail::replace_file, which hands a ReplacementFile to a writer callback. file_copy
 * streams the open source descriptor into that writer with copy_bytes.
 */
#include "platform/file.h"

#include "replace_file.h"
#include "whole_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace platform {

std::FILE* file_open_append_private(const char* path) {
    // The owner-only mode applies only when the file is created; an existing file keeps its
    // permissions.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return nullptr;
    std::FILE* fp = ::fdopen(fd, "ab");
    if (fp == nullptr) {
        // errno is saved across close so the caller sees fdopen's error.
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    return fp;
}

std::int64_t file_size(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int file_access_rw(const char* path) { return ::access(path, R_OK | W_OK) == 0 ? 0 : -1; }

int file_rename(const char* from, const char* to) { return std::rename(from, to) == 0 ? 0 : -1; }

int file_unlink(const char* path) { return ::unlink(path) == 0 ? 0 : -1; }

int file_truncate(const char* path) { return ::truncate(path, 0) == 0 ? 0 : -1; }

int make_folders(const char* path) {
    std::error_code ec;
    // Success is judged by whether a folder exists afterwards, so an already existing folder
    // counts. errno comes from the last reported filesystem error, or is ENOTDIR when none was
    // reported.
    std::filesystem::create_directories(path, ec);
    if (std::filesystem::is_directory(path, ec)) return 0;
    errno = ec ? ec.value() : ENOTDIR;
    return -1;
}

int file_read_all(const char* path, std::string& out) {
    return detail::read_whole_file(path, out) ? 0 : -1;
}

int file_replace(const char* path, const std::string& data) {
    return detail::replace_whole_file(path, data, 0600);
}

namespace {

// Every byte of `in` into `out`. 0, or -1 with errno.
int copy_bytes(int in, detail::ReplacementFile& out) {
    // A 64 KiB buffer on the stack; each read's bytes are written before the next read.
    char chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, chunk, sizeof chunk);
        // An interrupted read is retried, not treated as failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) return 0;
        if (out.write(chunk, static_cast<std::size_t>(n)) != 0) return -1;
    }
}

}  // namespace

int file_copy(const char* from, const char* to) {
    int in = ::open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    struct stat src, dst;
    int result = ::fstat(in, &src);
    if (result == 0) {
        // Copying a file onto itself would empty it before reading it.
        bool itself = ::stat(to, &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino;
        if (!itself) {
            result = detail::replace_file(
                to, src.st_mode & 0777,
                [in](detail::ReplacementFile& out) { return copy_bytes(in, out); });
        }
    }
    // errno from the failing step survives the close.
    int saved = errno;
    ::close(in);
    errno = saved;
    return result == 0 ? 0 : -1;
}

}  // namespace platform
