// The volume a path lies on, the entries of a folder and the state of what is
// in it: the cache-space bookkeeping of the resource list and the desktop
// program's cache view both read the disk through here.
//
// A file's time is its last change (mtime): Linux keeps no settable creation
// time, and a cache file is written once, so its last change is when it came.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

// Which free bytes of a volume: all its free blocks, or only those this
// process's user may fill (the root-reserved blocks left out).
enum class FreeBytes { volume, user };

// The free bytes of the volume holding `path`, which must exist. 0, or -1 with
// errno.
int disk_free_bytes(const std::string& path, FreeBytes which, std::uint64_t* out);

struct FolderEntry {
    std::string name;        // without the folder; "." and ".." are never listed
    bool is_folder = false;  // a folder, or a symbolic link to one
    bool is_link = false;    // a symbolic link; the other fields describe its target
    std::uint64_t size = 0;  // a file's size in bytes; 0 for folders and broken links
    std::time_t time = 0;    // mtime, seconds since 1970 (UTC)
};

// The entries of `folder`, in the order the system gives. 0, or -1 with errno
// when the folder cannot be read (ENOENT when missing).
int folder_entries(const std::string& folder, std::vector<FolderEntry>& out);

// The time of `path` into `*t`. 0, or -1.
int file_time(const std::string& path, std::time_t* t);

enum class FolderState { missing, writable, read_only };

// Whether `path` is a folder this process may write into (a file, or a folder
// it may only read, counts as read-only: the twin of the read-only mark).
FolderState folder_state(const std::string& path);

// Writes what the stream buffered and asks the system to put the file on the
// disk, so that a rename over an older file that follows never leaves an
// empty one after a crash. 0, or -1 with errno.
int file_sync(std::FILE* fp);

}  // namespace platform
