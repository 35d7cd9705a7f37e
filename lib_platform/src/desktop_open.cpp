/*
 * Asks GIO which program the desktop would use for a file, and opens files and URLs through the
 * `gio open` command. Opening a file first checks that it is readable and that its type has a
 * default program, so the three outcomes separate an unreadable file, a type nothing handles, and
 * a launch that failed.
 */
#include "platform/desktop_open.h"

#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/process.h"

namespace platform {

namespace {

// A unique_ptr deleter that releases each GIO object on every return path.
struct GObjectUnref {
    void operator()(void* p) const { g_object_unref(p); }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

// Runs GIO's launcher on `target`; 0 when it started the program.
int gio_open(const std::string& target) {
    int code = -1;
    if (process_run_wait({"gio", "open", target}, &code) != 0) return -1;
    return code == 0 ? 0 : -1;
}

}  // namespace

std::string desktop_default_program(const std::string& path) {
    GPtr<GFile> file(g_file_new_for_path(path.c_str()));
    // No cancellable and no error out-parameter are passed; a query failure just yields a null
    // info and an empty result.
    GPtr<GFileInfo> info(g_file_query_info(file.get(), G_FILE_ATTRIBUTE_STANDARD_CONTENT_TYPE,
                                           G_FILE_QUERY_INFO_NONE, nullptr, nullptr));
    if (!info) return "";
    const char* type = g_file_info_get_content_type(info.get());
    if (type == nullptr) return "";
    GPtr<GAppInfo> app(g_app_info_get_default_for_type(type, FALSE));
    if (!app) return "";
    const char* id = g_app_info_get_id(app.get());
    // An application without a desktop file still counts as a program.
    return id != nullptr ? id : g_app_info_get_executable(app.get());
}

DesktopOpen desktop_open_file(const std::string& path) {
    if (::access(path.c_str(), R_OK) != 0) return DesktopOpen::failed;
    if (desktop_default_program(path).empty()) return DesktopOpen::no_program;
    // `failed` here covers both a launch that could not run and `gio open` exiting nonzero.
    return gio_open(path) == 0 ? DesktopOpen::opened : DesktopOpen::failed;
}

int desktop_open_url(const std::string& url) { return gio_open(url); }

}  // namespace platform
