// The HTTP controller: its operations and the completion hand-off.
#include "store_http/http_ctrl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acl_msg.h"
#include "acl_workq.h"
#include "store/store_stat.h"
#include "store/store_time.h"
#include "store_http/http_ctrl_entry.h"
#include "store_http/http_ctrl_p2p.h"
#include "store_http/http_worker.h"
#include "store_http/p2p_worker.h"

namespace {

// Runs on the work queue, off the controller thread. It owns rc and frees it after logging,
// calling the resource hook and writing the stat line to the logger.
void add_rc_thread(int, ACL_WORKER_ATTR* attr) {
    auto* rc = static_cast<HTTP_COMPLETION*>(attr->job_arg);
    char line[STORE_STAT_LINE_MAX];
    store_stat_line(line, sizeof(line), rc->uid, rc->rc, rc->content_length, rc->http_len,
                    rc->http_avr_speed, rc->p2p_len, rc->p2p_avr_speed);
    acl_debug(ACL_DEBUG_STORE, 2)(
        "%s(%d): rc=%s, total len=%llu; http: len=%llu, avr speed=%lu, cur speed=%lu", __func__,
        __LINE__, rc->rc, static_cast<unsigned long long>(rc->content_length),
        static_cast<unsigned long long>(rc->http_len),
        static_cast<unsigned long>(rc->http_avr_speed),
        static_cast<unsigned long>(rc->http_cur_speed));
    acl_debug(ACL_DEBUG_STORE, 2)(
        "%s(%d): p2p download status, len=%llu, avr speed=%lu, cur speed=%lu", __func__, __LINE__,
        static_cast<unsigned long long>(rc->p2p_len), static_cast<unsigned long>(rc->p2p_avr_speed),
        static_cast<unsigned long>(rc->p2p_cur_speed));
    if (rc->ctrl->on_resource != nullptr) rc->ctrl->on_resource(rc);
    http_logger_write(rc->ctrl, line);
    std::free(rc);
}

int http_on_complete(STORE_CTRL_ENTRY* entry) {
    auto* ctrl = reinterpret_cast<HTTP_CTRL*>(entry->ctrl);
    auto* he = reinterpret_cast<HTTP_CTRL_ENTRY*>(entry);
    // Copies everything needed into its own record, because the hand-off job may run after the
    // entry is freed. The string fields are truncated to their buffers.
    auto* rc = static_cast<HTTP_COMPLETION*>(std::calloc(1, sizeof(HTTP_COMPLETION)));
    if (rc == nullptr) acl_msg_fatal("%s(%d): calloc error", __func__, __LINE__);
    rc->ctrl = ctrl;
    // The uid is read at each completion and is 0 when no counter was set.
    rc->uid = ctrl->uid != nullptr ? ctrl->uid->load() : 0;
    std::snprintf(rc->rc, sizeof(rc->rc), "%s", entry->id);
    std::snprintf(rc->path, sizeof(rc->path), "%s", entry->path);
    std::snprintf(rc->caption, sizeof(rc->caption), "%s", he->caption);
    rc->content_length = static_cast<uint64_t>(entry->content_length);
    rc->http_len = static_cast<uint64_t>(entry->http_bytes);
    rc->http_avr_speed = static_cast<unsigned>(entry->avr_speed);
    rc->http_cur_speed = static_cast<unsigned>(entry->cur_speed);
    rc->p2p_len = static_cast<uint64_t>(he->p2p_bytes);
    rc->p2p_avr_speed = static_cast<unsigned>(he->p2p_avr_speed);
    rc->p2p_cur_speed = static_cast<unsigned>(he->p2p_cur_speed);
    // If the job cannot be queued, this function frees the record, because no thread will. The
    // result is 0 either way.
    if (acl_workq_add(ctrl->ctrl.wq, add_rc_thread, 0, rc) != 0) {
        acl_msg_error("%s(%d): add hand-off job error", __func__, __LINE__);
        std::free(rc);
    }
    return 0;
}

}  // namespace

HTTP_CTRL* http_ctrl_create(ACL_WORKQ* wq, const char* cache_dir, const char* session_ip,
                            int session_port) {
    auto* ctrl = reinterpret_cast<HTTP_CTRL*>(store_ctrl_alloc(wq, sizeof(HTTP_CTRL)));
    STORE_CTRL_OPS& ops = ctrl->ctrl.ops;
    // Fills the generic controller's operations table. The store code reaches the HTTP entries and
    // workers only through these pointers and the two hooks below.
    ops.ctrl_entry_new = http_ctrl_entry_new;
    ops.ctrl_entry_free = http_ctrl_entry_free;
    ops.on_complete = http_on_complete;
    ops.first_worker_create = http_first_worker_create;
    ops.worker_next = http_worker_next;
    ops.worker_create = http_worker_create;
    ops.worker_free = http_worker_free;
    ops.worker_start = http_worker_start;
    ops.worker_read = http_worker_read;
    ctrl->ctrl.worker_hook = http_ctrl_p2p_hook;
    ctrl->ctrl.worker_after_hook = http_ctrl_p2p_after;
    ctrl->ctime = store_time_now();
    // A null or empty cache_dir falls back to HTTP_CTRL_DEFAULT_DIR.
    std::snprintf(ctrl->cache_dir, sizeof(ctrl->cache_dir), "%s",
                  cache_dir != nullptr && *cache_dir != '\0' ? cache_dir : HTTP_CTRL_DEFAULT_DIR);
    // P2P is used only with a non-empty session address and a positive port. p2p_rc_init is called
    // only then, because of the short-circuit, and p2p_ok is set only if it returns 0.
    ctrl->use_p2p = session_ip != nullptr && *session_ip != '\0' && session_port > 0;
    ctrl->p2p_ok = ctrl->use_p2p && p2p_rc_init(session_ip, session_port) == 0;
    // The P2P speed count starts at creation, so the first speed sample covers the time since
    // then.
    ctrl->p2p_speed_time = ctrl->ctime;
    return ctrl;
}

void http_ctrl_set_rc_hook(HTTP_CTRL* ctrl, HTTP_CTRL_RC_FN fn) { ctrl->on_resource = fn; }

// Only the pointer is kept. It is loaded at each completion, so the counter must outlive the
// controller.
void http_ctrl_set_uid(HTTP_CTRL* ctrl, const std::atomic<std::uint32_t>* uid) { ctrl->uid = uid; }

void http_ctrl_set_logger(HTTP_CTRL* ctrl, const char* ip, int port) {
    // Stored as "ip:port", truncated to logsvr_addr's size. Every stat line is later sent to this
    // address.
    std::snprintf(ctrl->logsvr_addr, sizeof(ctrl->logsvr_addr), "%s:%d", ip, port);
}

int http_logger_write(HTTP_CTRL* ctrl, const char* line) {
    return store_logger_write(ctrl->logsvr_addr, line, __func__);
}

void http_ctrl_free(HTTP_CTRL* ctrl) { store_ctrl_free(&ctrl->ctrl); }
