/*
 * Lists the files of one folder whose names end in any of a set of endings, keeping each one's
 * full path, size and time, and lets a listed file give its time as local text or be deleted. Scan
 * empties the list first, so the list holds only what the latest folder read found.
 */
#include "speed/sys_file.h"

#include <vector>

#include "platform/disk.h"
#include "platform/file.h"
#include "speed/start_log.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

// The "*" + ending match of a Windows file search: letter case aside.
bool name_ends_with(const std::string& name, const std::string& ending) {
    // The size test comes first so the substr start cannot fall before the name; "Clip.MP4"
    // matches ".mp4".
    return name.size() >= ending.size() &&
           same_text(name.substr(name.size() - ending.size()), ending);
}

}  // namespace

std::string TSysFileItem::DateText() const { return local_time_text(FileTime); }

int TSysFileItem::DeleteFile() const { return platform::file_unlink(FilePath.c_str()); }

std::size_t TSysFileList::Scan(const std::string& folder, const std::string& patterns) {
    Clear();
    const std::string base = with_slash(folder);
    std::vector<platform::FolderEntry> entries;
    // An unreadable folder returns 0 with the list already emptied.
    if (platform::folder_entries(base, entries) != 0) return 0;
    for (const std::string& ending : split_lines(patterns)) {
        if (ending.empty()) continue;
        for (const auto& e : entries) {
            if (!name_ends_with(e.name, ending)) continue;
            auto item = std::make_unique<TSysFileItem>();
            item->FilePath = base + e.name;
            item->FileSize = static_cast<std::int32_t>(e.size);
            item->FileTime = e.time;
            std::string key = item->FilePath;
            Add(key, std::move(item));
        }
    }
    return Count();
}

}  // namespace tarvospeed
