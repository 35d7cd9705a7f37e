// Copying videos out of the cache: the name proposed for one copy, and the
// job that copies files on a thread of its own so that the windows stay
// responsive while large videos are copied.
//
// Lifecycle of TCopyJob: Start() runs the copies one after the other and then
// calls `finished` on the job's thread; the owner then calls Finish() (on its
// own thread) to join the thread and take the failures. Destroying a running
// job waits for it. One run at a time.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvospeed {

// The file name proposed for a copy of a video titled `title` (without its
// extension): the trimmed title when it has no blank; otherwise the text
// before the first blank, "-", and the text after it up to the next blank.
// Path delimiters become "_", so that the name stays one name.
std::string CopyNameFromTitle(const std::string& title);

struct TCopy {
    std::string Source, Target;
};

struct TCopyFailure {
    std::string Source, Target, Reason;
};

// One copy per source into `folder` (ending with "/"), under the source's own
// file name.
std::vector<TCopy> CopiesInto(const std::vector<std::string>& sources, const std::string& folder);

class TCopyJob {
  public:
    TCopyJob() = default;
    ~TCopyJob();
    TCopyJob(const TCopyJob&) = delete;
    TCopyJob& operator=(const TCopyJob&) = delete;

    // false (nothing started) while a run is not finished.
    bool Start(std::vector<TCopy> copies, std::function<void()> finished);
    bool Busy() const { return thread_.joinable(); }
    // Waits for the run and returns its failures (each target replaced whole
    // or left as it was, platform/file.h).
    std::vector<TCopyFailure> Finish();

  private:
    std::thread thread_;
    std::vector<TCopyFailure> failures_;
};

}  // namespace tarvospeed
