// The registry file: each call reads the file afresh into a RegDocument
// (reg_document.h), and a change rewrites it whole under a lock, so another
// program's edits between two calls are never lost.
#include "platform/registry.h"

#include "platform/config_folder.h"
#include "platform/file.h"
#include "reg_document.h"
#include "whole_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>

namespace platform {

namespace {

using detail::RegDocument;

// Loads the registry: a missing file is an empty registry.
int load(RegDocument& doc) {
    std::string file = registry_file();
    if (file.empty()) {
        errno = ENOENT;
        return -1;
    }
    std::string data;
    if (!detail::read_whole_file(file.c_str(), data)) {
        if (errno != ENOENT) return -1;
        data.clear();
    }
    return doc.parse(data);
}

// The exclusive lock of writers, on a companion file: the registry file itself
// is replaced by every write, so it cannot carry the lock.
class WriteLock {
  public:
    explicit WriteLock(const std::string& file) {
        std::string lock = file + ".lock";
        fd_ = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) return;
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                int saved = errno;
                ::close(fd_);
                fd_ = -1;
                errno = saved;
                return;
            }
        }
    }
    ~WriteLock() {
        if (fd_ >= 0) ::close(fd_);  // releases the lock
    }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Read-change-write under the lock. `change` returns 1 when it changed the
// document, 0 when nothing needs writing, -1 (errno set) to give up.
int modify(const std::function<int(RegDocument&)>& change) {
    std::string file = registry_file();
    if (file.empty()) {
        errno = ENOENT;
        return -1;
    }
    auto slash = file.rfind('/');
    if (slash != std::string::npos && slash > 0 && make_folders(file.substr(0, slash).c_str()) != 0)
        return -1;
    WriteLock lock(file);
    if (!lock.held()) return -1;
    RegDocument doc;
    if (load(doc) != 0) return -1;
    int r = change(doc);
    if (r <= 0) return r;
    doc.add_file_header();
    return detail::replace_whole_file(file.c_str(), doc.render(), 0644);
}

int set_value(RegRoot root, const std::string& path, std::string_view name, const RegValue& v) {
    // A value that cannot be stored is refused before the file is read.
    std::string line;
    if (detail::reg_value_line(name, v, line) != 0) return -1;
    return modify(
        [&](RegDocument& doc) { return doc.set_value(root, path, name, v) == 0 ? 1 : -1; });
}

// Reads the file for a look at one key: 0, or -1 with errno (ENOENT when the
// key is not there).
int load_key(RegDocument& doc, RegRoot root, const std::string& path) {
    if (load(doc) != 0) return -1;
    if (!doc.key_exists(root, path)) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

}  // namespace

std::string registry_file() {
    const char* env = std::getenv("TARVO_REGISTRY");
    if (env != nullptr && *env != '\0') return env;
    std::string folder = config_folder();
    if (folder.empty()) return {};
    return folder + "/tarvo/registry.reg";
}

int RegKey::open(RegRoot root, std::string_view path, RegKey& out) {
    std::string p;
    if (detail::reg_key_path(path, p) != 0) return -1;
    RegDocument doc;
    if (load_key(doc, root, p) != 0) return -1;
    out.root_ = root;
    out.path_ = std::move(p);
    return 0;
}

int RegKey::create(RegRoot root, std::string_view path, RegKey& out) {
    std::string p;
    if (detail::reg_key_path(path, p) != 0) return -1;
    RegDocument doc;
    if (load(doc) != 0) return -1;
    if (!doc.key_exists(root, p)) {
        // Another writer may make it meanwhile: then nothing is written.
        int r = modify([&](RegDocument& d) { return d.create_key(root, p); });
        if (r != 0) return -1;
    }
    out.root_ = root;
    out.path_ = std::move(p);
    return 0;
}

int RegKey::query(std::string_view name, RegValue& out) const {
    RegDocument doc;
    if (load(doc) != 0) return -1;
    return doc.query(root_, path_, name, out);
}

int RegKey::set_string(std::string_view name, std::string_view text) const {
    RegValue v;
    v.type = RegType::string;
    v.text = std::string(text);
    return set_value(root_, path_, name, v);
}

int RegKey::set_dword(std::string_view name, std::uint32_t value) const {
    RegValue v;
    v.type = RegType::dword;
    v.dword = value;
    return set_value(root_, path_, name, v);
}

int RegKey::delete_value(std::string_view name) const {
    int r = modify(
        [&](RegDocument& doc) { return doc.delete_value(root_, path_, name) == 0 ? 1 : -1; });
    return r < 0 ? -1 : 0;
}

int RegKey::subkeys(std::vector<std::string>& out) const {
    RegDocument doc;
    if (load(doc) != 0) return -1;
    return doc.subkeys(root_, path_, out);
}

int RegKey::value_names(std::vector<std::string>& out) const {
    RegDocument doc;
    if (load(doc) != 0) return -1;
    return doc.value_names(root_, path_, out);
}

int registry_delete_key(RegRoot root, std::string_view path) {
    std::string p;
    if (detail::reg_key_path(path, p) != 0) return -1;
    if (p.empty()) {
        errno = EINVAL;  // a root cannot be removed
        return -1;
    }
    int r = modify([&](RegDocument& doc) { return doc.delete_key(root, p) == 0 ? 1 : -1; });
    return r < 0 ? -1 : 0;
}

}  // namespace platform
