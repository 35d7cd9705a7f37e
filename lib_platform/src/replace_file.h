// The one way lib_platform replaces a file whole: file_replace, file_copy and
// the registry and profile files all go through it. Internal to lib_platform.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

namespace platform::detail {

// The new file while it is being filled: the temporary file in the target's
// folder.
class ReplacementFile {
  public:
    explicit ReplacementFile(int fd) : fd_(fd) {}
    // Writes every byte. 0, or -1 with errno (ENOSPC on a full disk).
    int write(const char* data, std::size_t size);

  private:
    int fd_;
};

// Fills the new file: 0, or -1 with errno to give the replacement up.
using ReplacementFill = std::function<int(ReplacementFile&)>;

// Replaces the file `path` by what `fill` writes: a temporary file
// "path.XXXXXX" is made in the same folder with the rights `mode`, filled,
// flushed to disk, closed and renamed over `path`; then the folder itself is
// flushed, so that the new name survives a power cut too. A reader, or a
// crash at any step, sees the old file or the new one whole, never a mix.
// 0, or -1 with errno (from the step that failed, or from `fill`); on failure
// the temporary file is removed and `path` is as it was. A failed flush of the
// folder is not a failure: the new file is already whole in place, and some
// file systems cannot flush a folder at all.
int replace_file(const char* path, mode_t mode, const ReplacementFill& fill);

}  // namespace platform::detail
