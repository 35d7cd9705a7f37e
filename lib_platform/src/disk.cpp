/*
 * Thin POSIX wrappers for free space, folder listings, modification times, folder writability and
 * flushing a stdio file to disk. They return 0 or -1, with errno left by the failing call;
 * folder_state returns an enum instead.
 */
#include "platform/disk.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

int disk_free_bytes(const std::string& path, FreeBytes which, std::uint64_t* out) {
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return -1;
    // `volume` counts all free blocks, including those reserved for the superuser. Otherwise only
    // the blocks an unprivileged user may take are counted. For example, 1000 blocks of 4096 bytes
    // gives 4096000.
    const std::uint64_t blocks = which == FreeBytes::volume ? vfs.f_bfree : vfs.f_bavail;
    *out = blocks * static_cast<std::uint64_t>(vfs.f_frsize);
    return 0;
}

int folder_entries(const std::string& folder, std::vector<FolderEntry>& out) {
    out.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -1;
    std::string base = folder;
    if (!base.empty() && base.back() != '/') base += '/';
    while (dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        FolderEntry entry;
        entry.name = e->d_name;
        const std::string path = base + entry.name;
        struct stat st {};
        // lstat detects the link and stat then describes its target. When lstat itself fails, `st`
        // stays zeroed, so the entry is not a folder, has no size and has time 0.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            entry.is_link = true;
            if (::stat(path.c_str(), &st) != 0) st = {};  // a broken link
        }
        entry.is_folder = S_ISDIR(st.st_mode);
        // Size is filled only for regular files; folders and other kinds keep the entry's default.
        if (S_ISREG(st.st_mode)) entry.size = static_cast<std::uint64_t>(st.st_size);
        entry.time = st.st_mtime;
        out.push_back(std::move(entry));
    }
    ::closedir(dir);
    return 0;
}

int file_time(const std::string& path, std::time_t* t) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return -1;
    *t = st.st_mtime;
    return 0;
}

FolderState folder_state(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();  // "a-file/" is the file
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return FolderState::missing;
    // Something that exists but is not a folder reports read_only, not missing.
    if (!S_ISDIR(st.st_mode) || ::access(p.c_str(), W_OK) != 0) return FolderState::read_only;
    return FolderState::writable;
}

int file_sync(std::FILE* fp) {
    // fflush hands stdio's buffer to the kernel, and only then can fsync push it to the device.
    if (std::fflush(fp) != 0) return -1;
    return ::fsync(::fileno(fp));
}

}  // namespace platform
