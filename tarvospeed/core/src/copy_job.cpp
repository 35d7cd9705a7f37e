/*
 * Runs a list of file copies on one background thread and collects the ones that fail. Start hands
 * the list and an optional finished callback to the thread, and Finish joins it and gives back the
 * failures. Each failure holds the errno text of its copy. The destructor also joins, so the
 * thread never outlives the job.
 */
#include "speed/copy_job.h"

#include <cerrno>
#include <system_error>

#include "platform/file.h"
#include "speed/text_util.h"

namespace tarvospeed {

std::string CopyNameFromTitle(const std::string& title) {
    std::string name = trim_text(title);
    // Keeps only the first two words, joined by '-': "  My Video Title " becomes "My-Video"; a
    // single space keeps the whole remainder after it.
    if (std::size_t blank = name.find(' '); blank != std::string::npos) {
        std::size_t next = name.find(' ', blank + 1);
        name = name.substr(0, blank) + "-" +
               name.substr(blank + 1, next == std::string::npos ? next : next - blank - 1);
    }
    // Path separators would make the name a path, so each becomes '_'.
    for (char& c : name)
        if (c == '/' || c == '\\') c = '_';
    return name;
}

std::vector<TCopy> CopiesInto(const std::vector<std::string>& sources, const std::string& folder) {
    std::vector<TCopy> copies;
    for (const std::string& source : sources)
        copies.push_back({source, folder + file_name_of(source)});
    return copies;
}

TCopyJob::~TCopyJob() {
    if (thread_.joinable()) thread_.join();
}

bool TCopyJob::Start(std::vector<TCopy> copies, std::function<void()> finished) {
    // A thread that has ended but was not joined still counts, so Finish must run before the next
    // Start.
    if (thread_.joinable()) return false;
    failures_.clear();
    thread_ = std::thread([this, copies = std::move(copies), finished = std::move(finished)] {
        for (const TCopy& c : copies) {
            // errno is read right after the failing copy, before anything else can change it.
            if (platform::file_copy(c.Source.c_str(), c.Target.c_str()) != 0)
                failures_.push_back({c.Source, c.Target,
                                     std::error_code(errno, std::generic_category()).message()});
        }
        // The callback runs on the worker thread, not the caller's.
        if (finished) finished();
    });
    return true;
}

std::vector<TCopyFailure> TCopyJob::Finish() {
    if (thread_.joinable()) thread_.join();
    // The failures are moved out; the next Start clears the vector before reusing it.
    return std::move(failures_);
}

}  // namespace tarvospeed
