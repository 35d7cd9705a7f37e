/*
 * Answers questions about the running process: the executable's path, folder and base name, all
 * read through /proc/self/exe, plus the user's home folder, the process and thread ids, and the
 * text for the current errno. Each call reads its source again; nothing is cached.
 */
#include "platform/self.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace platform {

std::string program_path() {
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept spare and the returned length bounds the
    // string; an error or empty link gives "".
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<size_t>(n));
}

std::string home_folder() {
    const char* env = std::getenv("HOME");
    std::string home;
    if (env != nullptr && *env != '\0') {
        home = env;
    } else if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    return home;
}

std::string program_folder() {
    std::string path = program_path();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    return path.substr(0, slash + 1);
}

std::string program_base_name() {
    std::string path = program_path();
    // With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is kept;
    // "/opt/app.bin" gives "app", while a leading dot as in ".rc" stays.
    std::string name = path.substr(path.rfind('/') + 1);
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.resize(dot);
    return name;
}

int process_id() { return static_cast<int>(::getpid()); }

long thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

std::string last_error_text() { return std::strerror(errno); }

}  // namespace platform
