// Files opened with the rights the programs expect.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace platform {

// Opens `path` for appending in binary mode, creating it readable and writable
// by its owner only. Returns null on failure (the reason is in errno).
std::FILE* file_open_append_private(const char* path);

// Size of the file at `path`, or -1 when it does not exist or cannot be read.
std::int64_t file_size(const char* path);

// Cuts the file at `path` to zero length. 0, or -1 on failure.
int file_truncate(const char* path);

// Whether `path` exists and may be read and written by this process. 0, or
// -1 with errno (ENOENT when it does not exist, EACCES when access is refused).
int file_access_rw(const char* path);

// Renames `from` to `to`, replacing a file of that name. 0, or -1 with errno.
int file_rename(const char* from, const char* to);

// Deletes the file. 0, or -1 with errno.
int file_unlink(const char* path);

// Creates `path` and every missing parent folder. 0 when the folder exists
// afterwards, -1 otherwise.
int make_folders(const char* path);

// The whole file into `out`. 0, or -1 with errno (ENOENT when missing).
int file_read_all(const char* path, std::string& out);

// Replaces the file `path` by `data` through a flushed temporary file in the
// same folder renamed over it: a reader, or a crash, sees the old file or the
// new one whole. An existing file keeps its rights; a new file is readable and
// writable by its owner. 0, or -1 with errno; a failure (a full disk) leaves
// `path` as it was and no temporary file behind.
int file_replace(const char* path, const std::string& data);

// Copies the file `from` to `to`, replacing a file of that name, through a
// temporary file in the target's folder renamed over it: a failed copy (a full
// disk) leaves an existing `to` as it was. The copy gets the source's
// permissions. A `to` that is `from` itself (the same file by another name)
// is left alone and counts as copied. 0, or -1 with errno.
int file_copy(const char* from, const char* to);

// ---------------------------------------------------------------------------
// Test seam: makes one step of every whole-file replacement in this process
// (file_replace, file_copy, the registry and profile files) fail with the errno
// a real failure there gives, so tests see what a full disk or a refused
// rename leaves behind. Production never turns it on.
enum class FileStep {
    create,      // the temporary file beside the target (EACCES, EROFS)
    write,       // a write into it (ENOSPC, EDQUOT)
    sync,        // flushing it to disk (EIO, ENOSPC)
    rename,      // putting it in the target's place (EACCES, EISDIR)
    sync_folder  // flushing the folder afterwards (not a failure of the write)
};

// Turns the fault on for `step` (only one step at a time); an `error` of 0
// turns it off.
void file_test_fault_set(FileStep step, int error);

}  // namespace platform
