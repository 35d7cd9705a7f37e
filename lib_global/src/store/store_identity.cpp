// The per-run origin record of cache files and the byte comparisons that tell
// one resource from another under the same id.
#include "store/store_identity.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "acl_msg.h"
#include "acl_vstream.h"
#include "platform/fd_file.h"
#include "platform/file.h"
#include "store/store_file.h"

namespace {

// The number of bytes read and compared per step.
constexpr std::size_t kComparePiece = 8192;

std::mutex g_mu;
std::unordered_map<std::string, std::string>& records() {
    // Allocated once and never deleted, so the map stays usable while static objects are destroyed
    // at exit. Every access goes through g_mu.
    static auto* map = new std::unordered_map<std::string, std::string>();
    return *map;
}

}  // namespace

// A later record for the same path replaces the earlier origin.
void store_identity_record(const char* path, const char* origin) {
    if (path == nullptr || origin == nullptr)
        acl_msg_fatal("%s(%d): input invalid", __func__, __LINE__);
    std::lock_guard<std::mutex> lock(g_mu);
    records()[path] = origin;
}

int store_identity_known(const char* path, const char* origin) {
    if (path == nullptr || origin == nullptr)
        acl_msg_fatal("%s(%d): input invalid", __func__, __LINE__);
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = records().find(path);
    // Returns 1 only if the path was recorded with exactly this origin. An unrecorded path or a
    // different origin gives 0.
    return it != records().end() && it->second == origin ? 1 : 0;
}

// Returns 1 when the file holds `data` at `offset`, 0 when it differs, is shorter or cannot be
// sought, and -1 when it cannot be opened. For example, len 20000 is compared as 8192, 8192 and
// 3616 bytes.
int store_identity_same_bytes(const char* path, int64_t offset, const char* data, int64_t len) {
    ACL_VSTREAM* fp =
        acl_vstream_fopen(path, platform::FD_READ, STORE_FILE_MODE, STORE_FILE_READ_BUF);
    if (fp == nullptr) {
        acl_msg_error("%s(%d): fopen file(%s) error(%s)", __func__, __LINE__, path,
                      std::strerror(errno));
        return -1;
    }
    int same = 1;
    // If the seek fails, the loop is skipped and 0 is returned.
    if (acl_vstream_fseek(fp, offset) < 0) same = 0;
    std::vector<char> buf(kComparePiece);
    while (same == 1 && len > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<int64_t>(len, kComparePiece));
        // A file shorter than the compared span holds another resource.
        if (acl_vstream_readn(fp, buf.data(), n) == ACL_VSTREAM_EOF ||
            std::memcmp(buf.data(), data, n) != 0) {
            same = 0;
            break;
        }
        data += n;
        len -= static_cast<int64_t>(n);
    }
    acl_vstream_close(fp);
    return same;
}

int store_identity_set_aside(const char* path) {
    acl_msg_warn("%s(%d): file(%s) holds another resource under its id, replaced", __func__,
                 __LINE__, path);
    // A file that is already gone still counts as set aside. Its record is dropped after the
    // unlink.
    if (platform::file_unlink(path) != 0 && errno != ENOENT) {
        acl_msg_error("%s(%d): unlink file(%s) error(%s)", __func__, __LINE__, path,
                      std::strerror(errno));
        return -1;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    records().erase(path);
    return 0;
}
