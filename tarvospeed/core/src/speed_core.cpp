/*
 * Coordinates the program's run: it owns the proxy control, the log, the video library manager,
 * the copy job and the pipe listener. Create must run first, because it loads settings, snapshots
 * the proxy and builds the manager that the other methods use. Worker threads only enqueue through
 * Post, and ProcessMessages polls the message endpoints, drains the queue and handles each entry
 * on the caller's thread. Library and tag edits save to their files right after each change and
 * report back through the On callbacks.
 */
#include "speed/speed_core.h"

#include <cerrno>
#include <chrono>

#include "platform/current_folder.h"
#include "platform/file.h"
#include "platform/file_lock.h"
#include "speed/gbk_xml.h"
#include "speed/text_util.h"

namespace tarvospeed {

TSpeedCore::TSpeedCore(std::string program_folder)
    : Proxy(program_folder, Log), folder_(std::move(program_folder)) {}

TSpeedCore::~TSpeedCore() {
    // The copy thread posts to this object when it ends, so it is joined before the object goes
    // away.
    copy_.Finish();  // its thread posts here at its end
    StopPipeListener();
}

int TSpeedCore::Create() {
    // A nonzero result from creating the application mutex stops start-up and is returned
    // unchanged.
    int m = mutex_.create(APP_MUTEX);
    if (m != 0) return m;
    platform::set_current_folder(folder_);
    // Settings are loaded before the manager is built, because the manager takes CachePath from
    // them.
    LoadSettings(setting_data(), folder_);
    Proxy.FormCreate();
    Proxy.GetIniData();  // GrabDelay for the thumbnails
    Maker = LoadMakerConfig(folder_ + TARVOSPEED_INI);
    // The manager's grab delay comes from the ini read just before.
    Manager = std::make_unique<TVideoManager>(setting_data().CachePath, Proxy.GrabDelay);
    Manager->LoadLibrary(FiltersFile(), VideosFile());
    std::string error;
    // A tag file that fails to load is reported, but start-up goes on.
    if (Manager->Categories.LoadFromXml(SpecialsFile(), &error) != 0 && OnNotice) OnNotice(error);
    // Other programs may tell us to quit; a name already taken costs only that.
    hidden_.open(HIDDEN_FORM);
    // The open results are ignored; PollEndpoints only reads from endpoints that are open.
    main_.open(MAIN_FORM);
    Log.Clear();
    Log.Add("program starting:", "after main form created.");
    Log.Add("program starting:", "after all form created.");
    return 0;
}

void TSpeedCore::StartPipeListener() {
    // A running listener is stopped and joined before a new one is made.
    StopPipeListener();
    pipe_ = std::make_unique<TP2pMessageControler>(*this);
    pipe_->Resume();
}

void TSpeedCore::StopPipeListener() {
    if (!pipe_) return;
    // Waited for, so that the next listener finds the pipe names free.
    pipe_->Stop();
    pipe_->Join();
    pipe_.reset();
}

void TSpeedCore::StartAcceleration() {
    StartPipeListener();
    Proxy.ServiceStart();
    accelerating_ = true;
}

void TSpeedCore::StopAcceleration() {
    // The listener is stopped before the proxy service.
    StopPipeListener();
    Proxy.ServiceStop();
    accelerating_ = false;
}

void TSpeedCore::Finish() {
    Log.Add("program starting:", "before service stop.");
    // The proxy and browser settings are restored first, then the listener is stopped.
    Proxy.ServiceStop();
    Log.Add("program starting:", "after service stop.");
    StopPipeListener();
}

void TSpeedCore::Post(int message, std::vector<std::string> lines) {
    {
        std::lock_guard<std::mutex> g(queue_mu_);
        // Called from the pipe and copy threads, so the queue is only touched under queue_mu_; the
        // notify comes after the lock is released.
        queue_.emplace_back(message, std::move(lines));
    }
    queue_cv_.notify_one();
}

void TSpeedCore::PollEndpoints() {
    int msg = 0;
    // A wait of 0 drains whatever is waiting without blocking; receive returns 1 for each message
    // taken.
    while (hidden_.is_open() && hidden_.receive(&msg, 0) == 1) {
        if (msg == WM_HIDDEN_EXIT) {
            Log.Add("OnMyMessage", "before application terminate");
            quitting_ = true;
            Log.Add("OnMyMessage", "after application terminate");
        }
    }
    while (main_.is_open() && main_.receive(&msg, 0) == 1)
        if (msg == WM_PROXY_EXIT) Post(WM_PROXY_EXIT, {});
}

bool TSpeedCore::ProcessMessages(int wait_ms) {
    PollEndpoints();
    std::deque<std::pair<int, std::vector<std::string>>> work;
    {
        std::unique_lock<std::mutex> g(queue_mu_);
        // Waits in slices so that the endpoints are heard as well.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
        while (queue_.empty() && !quitting_ && std::chrono::steady_clock::now() < until) {
            queue_cv_.wait_for(g, std::chrono::milliseconds(50));
            // The lock is released while polling because PollEndpoints may call Post, which takes
            // queue_mu_.
            g.unlock();
            PollEndpoints();
            g.lock();
        }
        // The queue is swapped out so handling runs without the lock and Post can keep adding
        // meanwhile.
        work.swap(queue_);
    }
    for (auto& [message, lines] : work) {
        if (message == WM_VIDEO_READY) {
            HandleVideoReady(lines);
        } else if (message == WM_COPY_DONE) {
            // The copy thread has posted its last message, so joining it here does not wait long.
            std::vector<TCopyFailure> failures = copy_.Finish();
            if (OnCopyDone) OnCopyDone(failures);
        } else if (message == WM_PROXY_EXIT) {
            Proxy.ServiceStop();
            quitting_ = true;
        }
    }
    // Returns false once a quit has been asked for, by the hidden endpoint or by a proxy exit.
    return !quitting_;
}

void TSpeedCore::HandleVideoReady(const std::vector<std::string>& lines) {
    // The proxy sends the page's title in the Chinese code page; a title that
    // is not GBK text is taken as it came.
    std::string caption = line_value(lines, "CAPTION"), decoded;
    if (gbk_to_utf8(caption, decoded) == 0) caption = decoded;
    // A missing caption becomes the fixed unnamed title.
    if (caption.empty()) caption = UNNAMED_TITLE;
    std::string path = line_value(lines, "PATH");
    std::string text = "\r\n视频名称:  " + caption + "\r\n视频已经保存到:  " + path;
    auto item = std::make_unique<TVideoItem>();
    item->Title = caption;
    item->Path = path;
    std::string error;
    // A thumbnail that could not be grabbed is only reported; the video is still added.
    if (Manager->GrabThumbnail(*item, error) != 0 && OnNotice) OnNotice(error);
    item->ReadFileData();
    TVideoItem* shown = item.get();
    // If AddVideo refuses the item, the entry already stored under that path is shown instead.
    if (!Manager->AddVideo(std::move(item))) shown = Manager->Videos.FindByPath(path);
    SaveLibrary();
    // The callback is skipped when no entry could be found.
    if (OnVideoReady && shown) OnVideoReady(ALERT_HEADER, text, *shown);
}

int TSpeedCore::DeleteFromDisk(const std::vector<std::string>& paths, bool keep_entries,
                               std::vector<std::string>* deleted_paths) {
    int deleted = 0;
    for (const std::string& path : paths) {
        // A file that cannot be deleted is reported and skipped, and the others are still tried.
        if (platform::file_unlink(path.c_str()) != 0) {
            if (OnNotice) OnNotice("cannot delete " + path);
            continue;
        }
        ++deleted;
        if (deleted_paths) deleted_paths->push_back(path);
        // Tells the proxy about each deleted file, e.g. "DEL" with "RES_PATH=/v/a.mp4".
        if (pipe_) pipe_->SendCommand("DEL", {"RES_PATH=" + path});
        TVideoItem* v = Manager->Videos.FindByPath(path);
        if (!v) continue;
        if (!v->GrabPath.empty()) platform::file_unlink(v->GrabPath.c_str());
        // With keep_entries the entry stays in the library but loses its deleted thumbnail;
        // otherwise it is removed.
        if (keep_entries)
            v->GrabPath.clear();
        else
            Manager->Videos.Remove(v);
    }
    // The library is saved once, after the loop, even if nothing was deleted.
    SaveLibrary();
    return deleted;
}

void TSpeedCore::RemoveFromTag(const std::vector<std::string>& paths, const TVideoCategory& tag,
                               bool from_disk) {
    // The tag is removed from entries before any file is deleted.
    for (const std::string& path : paths)
        if (TVideoItem* v = Manager->Videos.FindByPath(path)) v->RemoveSpecial(tag.Index);
    // Deleting from disk here keeps the entries; otherwise only the library is saved.
    if (from_disk)
        DeleteFromDisk(paths, true);
    else
        SaveLibrary();
}

TVideoItem* TSpeedCore::EnsureEntry(const std::string& path, const std::string& title) {
    if (TVideoItem* v = Manager->Videos.FindByPath(path)) return v;
    auto item = std::make_unique<TVideoItem>();
    item->Title = title;
    item->Path = path;
    // A file whose data cannot be read gets no entry, and the caller receives null.
    if (!item->ReadFileData()) return nullptr;
    TVideoItem* entry = item.get();
    Manager->AddVideo(std::move(item));
    return entry;
}

TVideoItem* TSpeedCore::RenameVideo(const std::string& path, const std::string& text) {
    std::string title = trim_text(text);
    // A title that is blank after trimming leaves the entry unchanged.
    if (title.empty()) return nullptr;
    TVideoItem* entry = EnsureEntry(path, title);
    if (!entry) return nullptr;
    entry->Title = title;
    SaveLibrary();
    return entry;
}

void TSpeedCore::AddToTag(const std::vector<std::pair<std::string, std::string>>& videos,
                          const TVideoCategory& tag) {
    for (const auto& [path, title] : videos)
        if (TVideoItem* entry = EnsureEntry(path, title)) Manager->AddToTag(tag, *entry);
    SaveLibrary();
}

TVideoItem* TSpeedCore::CommitEdit(const std::string& path, std::unique_ptr<TVideoItem> added) {
    // An entry of the same path that came meanwhile keeps its place.
    if (added) Manager->AddVideo(std::move(added));
    SaveLibrary();
    // Returns whichever entry now holds the path, the added one or one already there.
    return Manager->Videos.FindByPath(path);
}

TTagEdit TSpeedCore::AddTag(int parent, const std::string& name, TVideoCategory** added) {
    const std::string trimmed = trim_text(name);
    if (trimmed.empty()) return TTagEdit::empty_name;
    TVideoCategoryTree& tree = Manager->Categories;
    TCategoryNode* below = nullptr;
    // parent 0 means the top level; any other index must name an existing node.
    if (parent != 0 && (below = tree.FindNode(parent)) == nullptr) return TTagEdit::no_such_tag;
    TVideoCategory* tag = tree.AddCategory(below, trimmed);
    // A null result from AddCategory is reported as a taken name.
    if (!tag) return TTagEdit::name_taken;
    if (added) *added = tag;
    return SaveTags();
}

TTagEdit TSpeedCore::RenameTag(int index, const std::string& name) {
    const std::string trimmed = trim_text(name);
    if (trimmed.empty()) return TTagEdit::empty_name;
    TCategoryNode* node = Manager->Categories.FindNode(index);
    if (!node) return TTagEdit::no_such_tag;
    // A rename that RenameCategory refuses is reported as a taken name.
    if (!Manager->Categories.RenameCategory(node, trimmed)) return TTagEdit::name_taken;
    return SaveTags();
}

TTagEdit TSpeedCore::DeleteTag(int index) {
    TCategoryNode* node = Manager->Categories.FindNode(index);
    if (!node) return TTagEdit::no_such_tag;
    Manager->Categories.DeleteCategory(node);
    return SaveTags();
}

TTagEdit TSpeedCore::SaveTags() {
    return Manager->Categories.SaveToXml(SpecialsFile()) == 0 ? TTagEdit::saved
                                                              : TTagEdit::not_saved;
}

int TSpeedCore::SaveLibrary() {
    if (Manager->SaveLibrary(VideosFile()) == 0) {
        library_save_failed_ = false;
        return 0;
    }
    // Only the first failure in a run is reported; a later success resets the flag.
    if (!library_save_failed_ && OnLibrarySaveFailed)
        OnLibrarySaveFailed(LIBRARY_SAVE_FAILED_TEXT + VideosFile());
    library_save_failed_ = true;
    return -1;
}

int TSpeedCore::ClearPartFiles() {
    TSysFileList parts;
    parts.Scan(Manager->CachePath, PART_PATTERN);
    int deleted = 0;
    for (std::size_t i = 0; i < parts.Count(); ++i) {
        // The proxy holds a lock on each ".part" it is still writing; deleting
        // one would lose that download at its rename. The lock is kept while
        // deleting, so the proxy cannot take the file up meanwhile.
        platform::FileLock in_use;
        // Only a file already locked elsewhere is skipped; other lock failures still go on to
        // deletion.
        if (in_use.lock(parts.Item(i).FilePath.c_str()) != 0 && errno == EWOULDBLOCK) continue;
        // Counts only the files that were actually deleted.
        if (parts.Item(i).DeleteFile() == 0) ++deleted;
    }
    return deleted;
}

platform::DesktopOpen TSpeedCore::OpenWithDefaultProgram(const std::string& path) {
    return platform::desktop_open_file(path);
}

bool TSpeedCore::CopyFiles(std::vector<TCopy> copies) {
    // Start fails while an earlier copy has not been finished; the end of the copy is handled in
    // ProcessMessages through WM_COPY_DONE.
    return copy_.Start(std::move(copies), [this] { Post(WM_COPY_DONE, {}); });
}

}  // namespace tarvospeed
