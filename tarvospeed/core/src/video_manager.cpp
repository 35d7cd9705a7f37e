/*
 * Joins the cached video files found on disk with the library of known videos into view rows,
 * newest first, and handles thumbnails and free space for the cache folder. AllVideos and
 * RecentVideos differ only in the Recent flag that merge reads through passes.
 */
#include "speed/video_manager.h"

#include <algorithm>

#include "platform/disk.h"
#include "platform/file.h"
#include "speed/text_util.h"

namespace tarvospeed {

namespace {

void newest_first(TViewList& list) {
    // A stable sort keeps rows with equal times in scan order.
    std::stable_sort(list.begin(), list.end(),
                     [](const TViewRow& a, const TViewRow& b) { return a.Time() > b.Time(); });
}

}  // namespace

TVideoManager::TVideoManager(std::string cache_folder, int grab_delay)
    : CachePath(std::move(cache_folder)),
      GrabDelay(grab_delay),
      patterns_(".flv\n.wmv\n.mp4\n.webm\n.ts\n"),
      now_([] { return std::time(nullptr); }) {}

void TVideoManager::LoadLibrary(const std::string& filters_file, const std::string& videos_file) {
    // A file read replaces the patterns, even with none in it.
    if (Filters.LoadFromXml(filters_file) == 0) patterns_ = Filters.FilterNames();
    Videos.LoadFromXml(videos_file);
}

int TVideoManager::SaveLibrary(const std::string& videos_file) const {
    return Videos.SaveToXml(videos_file);
}

bool TVideoManager::AddVideo(std::unique_ptr<TVideoItem> entry) {
    // A duplicate path is refused; unlike a loaded entry, the new one is keyed by its title.
    if (Videos.FindByPath(entry->Path) != nullptr) return false;
    std::string key = entry->Title;
    Videos.Add(key, std::move(entry));
    return true;
}

void TVideoManager::AddToTag(const TVideoCategory& tag, TVideoItem& entry) {
    if (!entry.HasSpecial(tag.Index)) entry.AddSpecial(tag.Index);
}

bool TVideoManager::passes(std::time_t t) const {
    if (!Recent) return true;
    std::time_t now = now_();
    // The distance is taken either way, so a future time counts as well; days are truncated, so 47
    // hours is 1 day.
    long long span = now > t ? now - t : t - now;
    return span / 86400 < RECENT_DAYS_BELOW;
}

void TVideoManager::merge() {
    Files.Scan(CachePath, patterns_);
    ResultList.clear();
    for (std::size_t i = 0; i < Files.Count(); ++i) {
        TSysFileItem& file = Files.Item(i);
        if (TVideoItem* entry = Videos.FindByPath(file.FilePath)) {
            // Rows hold raw pointers into Videos and Files, so they depend on those lists being
            // left alone while the rows are in use.
            if (passes(entry->Time)) ResultList.push_back({entry->Title, entry, nullptr});
        } else if (passes(file.FileTime)) {
            ResultList.push_back({UNNAMED_TITLE, nullptr, &file});
        }
    }
    newest_first(ResultList);
}

const TViewList& TVideoManager::AllVideos() {
    Recent = false;
    merge();
    return ResultList;
}

const TViewList& TVideoManager::RecentVideos() {
    Recent = true;
    merge();
    return ResultList;
}

const TViewList& TVideoManager::TagVideos(const TVideoCategory& tag) {
    TagList.clear();
    for (std::size_t i = 0; i < Videos.Count(); ++i) {
        TVideoItem& v = Videos.Item(i);
        // Tagged entries whose file is missing are left out, and the Recent filter is not applied
        // here.
        if (v.HasSpecial(tag.Index) && platform::file_size(v.Path.c_str()) >= 0)
            TagList.push_back({v.Title, &v, nullptr});
    }
    newest_first(TagList);
    return TagList;
}

std::int64_t TVideoManager::ScannedSize() const {
    std::int64_t sum = 0;
    // Sums the sizes from the last Scan only.
    for (std::size_t i = 0; i < Files.Count(); ++i) sum += Files.Item(i).FileSize;
    return sum;
}

std::int64_t TVideoManager::CacheFreeBytes() const { return FolderFreeBytes(CachePath); }

std::int64_t TVideoManager::FolderFreeBytes(const std::string& folder) {
    // A folder not made yet (typed into the settings) lies on the volume of
    // the nearest folder above it that exists, as a Windows path on its drive.
    std::string p = folder;
    std::uint64_t free = 0;
    // Each failure strips one trailing folder: "/data/cache/new/" is tried as "/data/cache/", then
    // "/data/"; when even "/" fails, the result is 0.
    while (platform::disk_free_bytes(p.empty() ? "/" : p, platform::FreeBytes::user, &free) != 0) {
        if (p.empty() || p == "/") return 0;
        while (!p.empty() && p.back() == '/') p.pop_back();
        std::size_t slash = p.rfind('/');
        p = slash == std::string::npos ? "" : p.substr(0, slash + 1);
    }
    return static_cast<std::int64_t>(free);
}

int TVideoManager::GrabThumbnail(TVideoItem& entry, std::string& error) {
    std::string bmp = thumbnail_path(CachePath, entry.Path);
    if (grab_thumbnail(entry.Path, GrabDelay, bmp, error) != 0) return -1;
    // GrabPath changes only after the BMP has been written.
    entry.GrabPath = bmp;
    return 0;
}

std::string TVideoManager::FindThumbnail(TVideoItem& entry) const {
    auto exists = [](const std::string& p) {
        return !p.empty() && platform::file_size(p.c_str()) >= 0;
    };
    std::string found;
    if (exists(entry.GrabPath)) {
        found = entry.GrabPath;
    } else if (!entry.GrabPath.empty()) {
        // A stored path that no longer exists is retried by file name inside the current cache
        // folder's thumbnail folder.
        std::string moved = CachePath + THUMBNAIL_FOLDER + file_name_of(entry.GrabPath);
        if (exists(moved)) found = moved;
    }
    // When neither path exists GrabPath is cleared, so the next call skips the retry.
    entry.GrabPath = found;
    return found;
}

}  // namespace tarvospeed
