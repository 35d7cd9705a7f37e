#include "replace_file.h"

#include "file_test_faults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace platform::detail {

namespace {

// Runs one step, unless the test seam makes it fail: 0, or -1 with errno.
template <typename Step>
int step(FileStep which, Step&& run) {
    if (int fault = file_test_fault_at(which); fault != 0) {
        errno = fault;
        return -1;
    }
    return run() == 0 ? 0 : -1;
}

int give_up(int fd, const std::string& tmp) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    errno = saved;
    return -1;
}

// Flushes the folder entry of `path` to disk; best effort (see the header).
void sync_folder(const char* path) {
    std::string folder(path);
    auto slash = folder.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
    int saved = errno;
    step(FileStep::sync_folder, [&] {
        int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return -1;
        int r = ::fsync(fd);
        ::close(fd);
        return r;
    });
    errno = saved;
}

}  // namespace

int ReplacementFile::write(const char* data, std::size_t size) {
    return step(FileStep::write, [&] {
        for (std::size_t done = 0; done < size;) {
            ssize_t n = ::write(fd_, data + done, size - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                if (n == 0) errno = EIO;
                return -1;
            }
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
}

int replace_file(const char* path, mode_t mode, const ReplacementFill& fill) {
    // A unique name: two threads of one process may replace the same file.
    std::string tmp = std::string(path) + ".XXXXXX";
    int fd = -1;
    if (step(FileStep::create, [&] {
            fd = ::mkostemp(tmp.data(), O_CLOEXEC);
            return fd < 0 ? -1 : 0;
        }) != 0)
        return -1;
    ReplacementFile file(fd);
    // The data must be on disk before the name points at it, or a crash could
    // leave an empty file where the old one was.
    if (::fchmod(fd, mode) != 0 || fill(file) != 0 ||
        step(FileStep::sync, [&] { return ::fsync(fd); }) != 0)
        return give_up(fd, tmp);
    int closed = ::close(fd);
    if (closed != 0 || step(FileStep::rename, [&] { return ::rename(tmp.c_str(), path); }) != 0)
        return give_up(-1, tmp);
    sync_folder(path);
    return 0;
}

}  // namespace platform::detail
