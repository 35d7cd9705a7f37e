// What becomes of a download's files when its entry is freed.
#include <strings.h>

#include <cerrno>
#include <cstring>

#include "acl_msg.h"
#include "acl_vstream.h"
#include "platform/file.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_file.h"
#include "store/store_stat.h"

namespace {

STORE_FILE_OVER_FN g_over_seam = nullptr;

void step_done(int step) {
    if (g_over_seam != nullptr) g_over_seam(step);
}

void unlink_file(const char* path, const char* myname) {
    if (platform::file_unlink(path) != 0)
        acl_msg_error("%s(%d): unlink file(%s) error(%s)", myname, __LINE__, path,
                      std::strerror(errno));
}

}  // namespace

STORE_FILE_OVER_FN store_file_set_over_seam(STORE_FILE_OVER_FN fn) {
    STORE_FILE_OVER_FN old = g_over_seam;
    g_over_seam = fn;
    return old;
}

void store_file_close(STORE_CTRL_ENTRY* entry) {
    if (entry->fp == nullptr) return;
    // The rename below declares every byte of the file final: bytes still in
    // the stream's buffer must reach the file first.
    if (store_file_flush(entry) != 0) entry->complete = 0;
    if (acl_vstream_close(entry->fp) != 0) entry->complete = 0;
    entry->fp = nullptr;
}

void on_download_over(STORE_CTRL_ENTRY* entry) {
    if (strcasecmp(entry->part_path, entry->path) == 0) return;
    if (!entry->can_save) {
        unlink_file(entry->part_path, __func__);
        return;
    }
    if (!entry->complete) {
        // A file fetched by one connection has no useful trailer to resume from.
        if (entry->max_thread == 1 || !entry->part_save)
            unlink_file(entry->part_path, __func__);
        else
            // The last periodic save may be a second or more behind: the kept
            // file records everything fetched, not what was fetched by then.
            store_stat_log(entry);
        return;
    }
    // The trailer goes before the name changes: a file under the final name
    // is served and shared as it is, so it must never carry the trailer. A
    // crash after the cut leaves a ".part" without trailer, which a restart
    // fetches again rather than trusts.
    step_done(STORE_FILE_OVER_START);
    if (entry->content_length > 0 &&
        store_file_truncate(entry->part_path, entry->content_length) != 0)
        return;
    step_done(STORE_FILE_OVER_CUT);
    if (platform::file_rename(entry->part_path, entry->path) != 0) {
        acl_msg_error("%s(%d): rename from %s to %s error(%s)", __func__, __LINE__,
                      entry->part_path, entry->path, std::strerror(errno));
        return;
    }
    step_done(STORE_FILE_OVER_RENAMED);
    if (entry->ctrl->ops.on_complete(entry) != 0) unlink_file(entry->path, __func__);
}
