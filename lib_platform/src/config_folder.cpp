/*
 * Finds the user's configuration folder. It uses XDG_CONFIG_HOME only when that is an absolute
 * path; otherwise it appends "/.config" to HOME or to the password database's home folder. It
 * returns an empty string when neither gives a home.
 */
#include "platform/config_folder.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

std::string config_folder() {
    const char* env = std::getenv("XDG_CONFIG_HOME");
    if (env != nullptr && *env == '/') return env;
    std::string home;
    env = std::getenv("HOME");
    if (env != nullptr && *env != '\0') {
        home = env;
    } else if (struct passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
        home = pw->pw_dir;
    }
    if (home.empty()) return {};
    return home + "/.config";
}

}  // namespace platform
