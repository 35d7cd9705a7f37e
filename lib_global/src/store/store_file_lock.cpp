// The advisory lock that tells other programs a cache file is being written.
#include <cerrno>
#include <cstring>

#include "acl_msg.h"
#include "platform/file_lock.h"
#include "store/store_ctrl_entry.h"
#include "store/store_file.h"

void store_file_lock(STORE_CTRL_ENTRY* entry) {
    if (entry->part_lock == nullptr) entry->part_lock = new platform::FileLock;
    if (entry->part_lock->held()) return;
    if (entry->part_lock->lock(entry->part_path) != 0)
        acl_msg_warn("%s(%d): lock file(%s) error(%s)", __func__, __LINE__, entry->part_path,
                     std::strerror(errno));
}

void store_file_unlock(STORE_CTRL_ENTRY* entry) {
    delete entry->part_lock;
    entry->part_lock = nullptr;
}
