/*
 * Reads and raises the process's open-file limit and counts its open descriptors through /proc.
 */
#include "platform/limits.h"

#include <dirent.h>
#include <sys/resource.h>

namespace platform {

namespace {

long soft_limit(const rlimit& rl) {
    // An unlimited soft limit is reported as 1L << 30 so callers always get a finite number.
    return rl.rlim_cur == RLIM_INFINITY ? 1L << 30 : static_cast<long>(rl.rlim_cur);
}

}  // namespace

long raise_open_file_limit() {
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    if (rl.rlim_cur < rl.rlim_max) {
        rlimit want = rl;
        want.rlim_cur = rl.rlim_max;
        // When raising to the hard limit is refused, the unchanged limit is reported.
        if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
    }
    return soft_limit(rl);
}

long open_file_limit() {
    rlimit rl;
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    return soft_limit(rl);
}

long open_file_count() {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return -1;
    long n = 0;
    while (const dirent* e = ::readdir(dir)) {
        // Skipping names that start with '.' drops "." and "..".
        if (e->d_name[0] != '.') n++;
    }
    ::closedir(dir);
    return n - 1;  // the listing's own descriptor
}

}  // namespace platform
