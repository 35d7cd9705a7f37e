// TSpeedCore: the desktop program without its windows. The forms (or the
// command-line face) own one and call it; it reaches them only through the
// callbacks below, always on the thread that runs ProcessMessages().
//
// Lifecycle: Create() (single instance, settings, snapshot, library), then
// StartAcceleration() / StopAcceleration() as the user toggles, then Finish()
// (the final ServiceStop). Messages from the proxy's pipe and from other
// programs (the endpoints "TQlProxyMain" for WM_USER+1 and
// "TfrmVideoPreview" for WM_USER+5) are queued and handled by
// ProcessMessages() on the caller's thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop_open.h"
#include "platform/message_endpoint.h"
#include "platform/named_mutex.h"
#include "speed/copy_job.h"
#include "speed/maker_services.h"
#include "speed/p2p_message.h"
#include "speed/proxy_control.h"
#include "speed/setting_data.h"
#include "speed/start_log.h"
#include "speed/video_manager.h"

namespace tarvospeed {

constexpr const char* APP_MUTEX = "QlProxy";
constexpr const char* HIDDEN_FORM = "TQlProxyMain";
constexpr const char* MAIN_FORM = "TfrmVideoPreview";
constexpr const char* ALERT_HEADER = "视频下载完毕!";
// A failed save of the library: this text and the file's path.
constexpr const char* LIBRARY_SAVE_FAILED_TEXT = "视频列表保存失败, 下次修改时将再次保存: ";
// Posted by the copy job to the main thread (not a window message).
constexpr int WM_COPY_DONE = WM_USER + 100;
constexpr const char* PART_PATTERN = ".part";

// What an edit of the tag tree came to. A refused edit changes nothing; an
// edit whose file could not be written stays in the tree, and the next edit
// that saves writes it too.
enum class TTagEdit { saved, not_saved, empty_name, name_taken, no_such_tag };

class TSpeedCore : public TMessageTarget {
  public:
    explicit TSpeedCore(std::string program_folder);
    ~TSpeedCore() override;

    // 0 when this is the only instance and it is set up; 1 when another
    // instance holds "QlProxy" (nothing else is done); -1 when the mutex
    // could not be made.
    int Create();

    // The tray's "启动加速(&S)": a new pipe listener, then ServiceStart.
    void StartAcceleration();
    // "停止加速(&S)": the listener stopped, then ServiceStop.
    void StopAcceleration();
    bool Accelerating() const { return accelerating_; }
    // The last ServiceStop, at the end of the program.
    void Finish();

    // Handles what was posted, waiting up to `wait_ms` for the first. false
    // once the program is to end (WM_USER+1, WM_USER+5, "CXT").
    bool ProcessMessages(int wait_ms);
    bool Quitting() const { return quitting_; }
    void Post(int message, std::vector<std::string> lines) override;

    // Deletes the files from disk with the thumbnails of their entries, tells
    // the proxy ("DEL") for each one deleted, and drops their library entries
    // unless `keep_entries` (an entry whose file is gone shows nowhere and is
    // dropped at the next start). "videos.xml" saved. The count deleted; the
    // paths deleted are added to `deleted` when given.
    int DeleteFromDisk(const std::vector<std::string>& paths, bool keep_entries = false,
                       std::vector<std::string>* deleted = nullptr);
    // The videos leave `tag`; with `from_disk` their files go too (as
    // DeleteFromDisk, the entries kept). "videos.xml" saved.
    void RemoveFromTag(const std::vector<std::string>& paths, const TVideoCategory& tag,
                       bool from_disk);

    // The library entry of the video file `path`; a file without one gets
    // one (`title`, the file's date and size), added to the library but not
    // yet saved. null when the file cannot be read.
    TVideoItem* EnsureEntry(const std::string& path, const std::string& title);
    // The video's title becomes the trimmed `text` (a file without entry gets
    // one); "videos.xml" saved. null, with nothing changed, for an empty text
    // or a file that cannot be read.
    TVideoItem* RenameVideo(const std::string& path, const std::string& text);
    // Each video (path, title as shown) joins `tag`; "videos.xml" saved.
    void AddToTag(const std::vector<std::pair<std::string, std::string>>& videos,
                  const TVideoCategory& tag);

    // The end of the video editor's "确定" for the video at `path`: `added`
    // is the entry the editor made for a file without one (null when it
    // changed the existing entry in place) and joins the library, unless an
    // entry of that file came while the editor was open (that one stays);
    // "videos.xml" saved. The library's entry of `path` now, or null.
    TVideoItem* CommitEdit(const std::string& path, std::unique_ptr<TVideoItem> added);

    // The tag tree's edits, each saving "specials.xml". Tags are named by
    // their index, "我的标签" by 0; names are trimmed, and a name a sibling
    // has already (letter case aside) is taken.
    // A new tag below `parent`, handed out in `added` when it is in the tree.
    TTagEdit AddTag(int parent, const std::string& name, TVideoCategory** added = nullptr);
    // A change of letter case alone is refused too: the tag's own name counts.
    TTagEdit RenameTag(int index, const std::string& name);
    // The tag and its sub-tags go; videos keep the indexes in their lists.
    TTagEdit DeleteTag(int index);

    // Every ".part" file of the cache folder deleted (the proxy's unfinished
    // downloads), except those the proxy is writing (it holds a lock on
    // them). The count deleted.
    int ClearPartFiles();

    // The video opened with the desktop's program for its type.
    platform::DesktopOpen OpenWithDefaultProgram(const std::string& path);

    // Copies on a thread of their own; OnCopyDone hears the end (from
    // ProcessMessages). false while an earlier copy runs.
    bool CopyFiles(std::vector<TCopy> copies);
    bool Copying() const { return copy_.Busy(); }

    // The application folder, with its trailing slash.
    const std::string& Folder() const { return folder_; }
    std::string VideosFile() const { return folder_ + VIDEOS_XML; }
    std::string SpecialsFile() const { return folder_ + SPECIALS_XML; }
    std::string FiltersFile() const { return folder_ + VIDEOFILTERS_XML; }
    // Writes "videos.xml". The library stays whole in memory, so a save that
    // fails is tried again at the next change; the user hears of it once per
    // run of failures (OnLibrarySaveFailed), not at every change.
    int SaveLibrary();

    // The finished-download alert: header, text, and the video.
    std::function<void(const std::string& header, const std::string& text, TVideoItem& video)>
        OnVideoReady;
    // Anything the user should learn of (a thumbnail that failed...).
    std::function<void(const std::string& text)> OnNotice;
    // A save of "videos.xml" failed after the last one succeeded: the text
    // to show.
    std::function<void(const std::string& text)> OnLibrarySaveFailed;
    // The end of CopyFiles: the copies that failed (none when all were made).
    std::function<void(const std::vector<TCopyFailure>& failures)> OnCopyDone;

    TStartLog Log;
    TQlProxyControl Proxy;
    TMakerConfig Maker;  // read by Create()
    std::unique_ptr<TVideoManager> Manager;
    TP2pMessageControler* Pipe() { return pipe_.get(); }

  private:
    void HandleVideoReady(const std::vector<std::string>& lines);
    TTagEdit SaveTags();
    void StartPipeListener();
    void StopPipeListener();
    void PollEndpoints();

    std::string folder_;
    bool library_save_failed_ = false;
    platform::NamedMutex mutex_;
    platform::MessageEndpoint hidden_, main_;
    std::unique_ptr<TP2pMessageControler> pipe_;
    TCopyJob copy_;
    bool accelerating_ = false;
    bool quitting_ = false;

    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::pair<int, std::vector<std::string>>> queue_;
};

}  // namespace tarvospeed
