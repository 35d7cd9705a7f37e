// The HTTP controller's side of the P2P worker: start, zones, watchdog,
// messages, counting.
#include "store_http/http_ctrl_p2p.h"

#include <algorithm>

#include "acl_msg.h"
#include "acl_timer.h"
#include "acl_workq.h"
#include "store/store_file.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_range.h"
#include "store/store_time.h"
#include "store/store_timer.h"
#include "store_http/http_ctrl.h"
#include "store_http/http_ctrl_entry.h"
#include "store_http/p2p_worker.h"

namespace {

#define p2p_ctrl_debug acl_debug(ACL_DEBUG_P2P_CONTROL, 2)

HTTP_CTRL* http_ctrl(STORE_CTRL* ctrl) { return reinterpret_cast<HTTP_CTRL*>(ctrl); }
HTTP_CTRL_ENTRY* http_entry(STORE_CTRL_ENTRY* e) { return reinterpret_cast<HTTP_CTRL_ENTRY*>(e); }
unsigned long long ull(int64_t v) { return static_cast<unsigned long long>(v); }

int64_t zone_end(const HTTP_CTRL_ENTRY* he) { return he->p2p_off_begin + he->p2p_off_dlen; }

void answer(P2P_WORKER* w, int type) {
    store_msg_queue_push(w->worker.queue, store_msg_ctrl(type, w));
}

// --- The watchdog ---

// A timer item that also names the worker it watches.
struct P2P_WATCHDOG {
    STORE_TIMER_ITEM item;  // first field
    int worker_id;
};

void schedule_watchdog(HTTP_CTRL_ENTRY* he, int worker_id);

void watchdog_fn(STORE_TIMER_ITEM* item) {
    auto* dog = reinterpret_cast<P2P_WATCHDOG*>(item);
    STORE_CTRL_ENTRY* e = store_ctrl_find(item->ctrl, item->key);
    if (e == nullptr) return;
    HTTP_CTRL_ENTRY* he = http_entry(e);
    if (he->p2p_worker == nullptr || he->p2p_worker->worker.id != dog->worker_id) return;
    if (e->complete || (e->client_opens == 0 && e->sync_stop)) {
        stop_p2p_worker(he->p2p_worker);
        return;
    }
    schedule_watchdog(he, dog->worker_id);
}

void schedule_watchdog(HTTP_CTRL_ENTRY* he, int worker_id) {
    auto* dog = reinterpret_cast<P2P_WATCHDOG*>(
        store_timer_item_alloc(he->entry.ctrl, he->entry.id, watchdog_fn, sizeof(P2P_WATCHDOG)));
    dog->worker_id = worker_id;
    acl_timer_request(he->entry.ctrl->timer, &dog->item, P2P_WATCHDOG_SEC);
}

// --- Starting ---

void p2p_job(int, ACL_WORKER_ATTR* attr) {
    auto* w = static_cast<P2P_WORKER*>(attr->job_arg);
    p2p_worker_start(w->worker.ctrl, &w->worker);
    // The entry may be gone by now: freeing touches only the worker's own records.
    p2p_worker_free(w);
}

bool may_start(HTTP_CTRL_ENTRY* he) {
    HTTP_CTRL* hc = http_ctrl(he->entry.ctrl);
    if (!hc->use_p2p) {
        p2p_ctrl_debug("%s(%d): use_p2p 0", __func__, __LINE__);
        return false;
    }
    if (!hc->p2p_ok) {
        p2p_ctrl_debug("%s(%d): p2p_ok error", __func__, __LINE__);
        return false;
    }
    if (he->entry.cur_speed < P2P_SPEED_MIN) {
        p2p_ctrl_debug("%s(%d): cur_speed(%llu) too small", __func__, __LINE__,
                       ull(he->entry.cur_speed));
        return false;
    }
    switch (he->p2p_status) {
        case P2P_STATUS_ERROR:
            p2p_ctrl_debug("%s(%d): p2p_status error", __func__, __LINE__);
            return false;
        case P2P_STATUS_END:
            p2p_ctrl_debug("%s(%d): p2p_status eof", __func__, __LINE__);
            return false;
        case P2P_STATUS_NORC:
            p2p_ctrl_debug("%s(%d): p2p_status norc", __func__, __LINE__);
            return false;
        case P2P_STATUS_REFUSED:
            p2p_ctrl_debug("%s(%d): p2p_status refused", __func__, __LINE__);
            return false;
        default:
            break;
    }
    if (he->p2p_busy() || he->entry.complete) return false;
    if (he->p2p_starts >= P2P_STARTS_MAX) {
        if (store_time_now() - he->p2p_last_start < P2P_STARTS_QUIET_SEC) {
            p2p_ctrl_debug("%s(%d): p2p worker start too quickly", __func__, __LINE__);
            return false;
        }
        he->p2p_starts = 0;
    }
    return true;
}

// --- Chunks from peers ---

void update_speeds(HTTP_CTRL_ENTRY* he, const char* myname) {
    HTTP_CTRL* hc = http_ctrl(he->entry.ctrl);
    time_t now = store_time_now();
    time_t elapsed = now - hc->p2p_speed_time;
    if (elapsed < 1) return;
    hc->p2p_speed = (hc->p2p_total - hc->p2p_total_last) / elapsed;
    hc->p2p_total_last = hc->p2p_total;
    he->p2p_cur_speed = (he->p2p_bytes - he->p2p_bytes_last) / elapsed;
    he->p2p_bytes_last = he->p2p_bytes;
    if (now > he->p2p_first_start) he->p2p_avr_speed = he->p2p_bytes / (now - he->p2p_first_start);
    hc->p2p_speed_time = now;
    p2p_ctrl_debug("%s(%d)>> rc(%s): cur speed=%lu; avr speed=%lu; total speed=%lu, cur dlen=%llu",
                   myname, __LINE__, he->entry.id, static_cast<unsigned long>(he->p2p_cur_speed),
                   static_cast<unsigned long>(he->p2p_avr_speed),
                   static_cast<unsigned long>(hc->p2p_speed), ull(he->p2p_bytes));
}

// Enters [from, to) in the P2P set; when the received range that reaches the
// zone's end is complete up to it and `counts` (the zone's sample matched the
// origin), that much counts as downloaded. True when that range covers the
// whole zone. Both helpers log as `myname`, the handler they serve.
bool record_chunk(HTTP_CTRL_ENTRY* he, P2P_WORKER* w, int64_t from, int64_t to, bool counts,
                  const char* myname) {
    const int64_t ze = zone_end(he);
    p2p_ctrl_debug("ID:%d:%d:from=%llu:to=%llu", w->worker.id, w->chunks, ull(from), ull(to));
    const STORE_RANGE* had = store_range_set_lookup(he->p2p_ranges, from);
    if (had != nullptr && from < had->end) {
        p2p_ctrl_debug(">>>%s(%d): %s,rc=%s, off_begin=%llu, off_end=%llu\r\n", myname, __LINE__,
                       "already received", he->entry.id, ull(he->p2p_off_begin), ull(ze));
        for (int i = 0; i < store_range_set_size(he->p2p_ranges); i++) {
            const STORE_RANGE* r = store_range_set_index(he->p2p_ranges, i);
            p2p_ctrl_debug(">>>%s(%d): i=%d, begin=%llu, end=%llu\r\n", myname, __LINE__, i,
                           ull(r->begin), ull(r->end));
        }
    }
    store_range_set_insert(he->p2p_ranges, from, to);
    // The range holding the zone's end, not simply the last one: an earlier
    // zone behind a gap must never make bytes count that are not on disk.
    const STORE_RANGE* reach = store_range_set_lookup(he->p2p_ranges, ze);
    if (reach == nullptr || reach->begin >= ze || reach->end < ze) return false;
    const int64_t begin = reach->begin;
    if (counts) store_range_set_insert(he->entry.ranges, begin, ze);
    if (begin > he->p2p_off_begin) return false;
    if (counts)
        p2p_ctrl_debug("%s(%d): zone done, begin=%llu, end=%llu", myname, __LINE__,
                       ull(he->p2p_off_begin), ull(ze));
    return true;
}

// Writes the chunk where the download has no counted bytes yet: peer bytes
// not yet checked must never overwrite bytes that already count. 0, or -1
// with the failed write's error in `err`.
int write_uncounted(HTTP_CTRL_ENTRY* he, P2P_WORKER* w, const char** err) {
    const int64_t from = w->worker.from, to = from + w->worker.dlen;
    int64_t pos = from;
    while (pos < to) {
        const STORE_RANGE* r = store_range_set_lookup(he->entry.ranges, pos);
        if (r != nullptr && r->end > pos) {
            pos = r->end;
            continue;
        }
        int64_t end = to;
        for (int i = 0; i < store_range_set_size(he->entry.ranges); i++) {
            const STORE_RANGE* n = store_range_set_index(he->entry.ranges, i);
            if (n->begin > pos) {
                end = std::min(end, n->begin);
                break;
            }
        }
        STORE_WORKER part = w->worker;
        part.data = w->worker.data + (pos - from);
        part.from = pos;
        part.dlen = end - pos;
        if (store_file_write(&part) != part.dlen) {
            *err = store_file_strerror(&part);
            return -1;
        }
        pos = end;
    }
    return 0;
}

// The zone's sample is not the origin's: nothing of the zone counts, no more
// zones are asked of peers for this download, and HTTP fetches the zone as
// any other missing bytes.
void refuse_peers(HTTP_CTRL_ENTRY* he, P2P_WORKER* w) {
    acl_msg_warn(
        "%s(%d): rc=%s, zone from=%lld, dlen=%lld dropped: peer bytes are not the "
        "origin's, no more P2P for this download",
        __func__, __LINE__, he->entry.id, static_cast<long long>(he->p2p_off_begin),
        static_cast<long long>(he->p2p_off_dlen));
    he->p2p_status = P2P_STATUS_REFUSED;
    stop_p2p_worker(w);
}

void msg_p2p_worker_ready(HTTP_CTRL_ENTRY* he, P2P_WORKER* w) {
    STORE_CTRL_ENTRY* e = &he->entry;
    HTTP_CTRL* hc = http_ctrl(e->ctrl);
    const int64_t from = w->worker.from;
    int64_t to = from + w->worker.dlen;
    const int64_t ze = zone_end(he);
    p2p_ctrl_debug("%s(%d): begin=%llu, dlen=%llu", __func__, __LINE__, ull(from),
                   ull(w->worker.dlen));
    if (from >= ze) {
        acl_msg_warn("%s(%d): p2p download, from=%lld >= p2p_off_end=%lld, to=%lld", __func__,
                     __LINE__, static_cast<long long>(from), static_cast<long long>(ze),
                     static_cast<long long>(to));
        stop_p2p_worker(w);
        return;
    }
    if (w->check == P2P_CHECK_DIFFERS) {
        refuse_peers(he, w);
        return;
    }
    if (to > ze) {
        to = ze;
        w->worker.dlen = to - from;
    }
    // On disk first: the set must never name bytes the file does not hold.
    const char* err = nullptr;
    if (write_uncounted(he, w, &err) != 0) {
        acl_msg_error("%s(%d): write error(%s)", __func__, __LINE__, err);
        stop_p2p_worker(w);
        return;
    }
    const bool counts = w->check == P2P_CHECK_MATCHED;
    const bool zone_done = record_chunk(he, w, from, to, counts, __func__);
    if (zone_done && !counts) {
        // The whole zone has come but its sample not: it cannot be checked.
        refuse_peers(he, w);
        return;
    }
    he->p2p_bytes += w->worker.dlen;
    hc->p2p_total += w->worker.dlen;
    update_speeds(he, __func__);
    if (store_ctrl_entry_covered(e)) e->complete = 1;
    store_ctrl_notify_clients(e);

    // Pieces come in the order their answers arrive, not by offset: the
    // zone is over when all of it has come, not when its last bytes have
    // (stopping then would drop the pieces still on their way).
    if (zone_done || e->complete || (e->client_opens == 0 && e->sync_stop)) {
        p2p_ctrl_debug("%s(%d): call stop_p2p_worker, to=%llu, begin=%llu, dlen=%llu, end=%llu",
                       __func__, __LINE__, ull(to), ull(he->p2p_off_begin), ull(he->p2p_off_dlen),
                       ull(ze));
        stop_p2p_worker(w);
    } else {
        answer(w, MSG_P2P_CTRL_GOON);
    }
}

void msg_p2p_worker_quit(HTTP_CTRL_ENTRY* he, P2P_WORKER* w) {
    STORE_CTRL_ENTRY* e = &he->entry;
    store_ctrl_entry_detach_worker(e, &w->worker);
    if (he->p2p_worker == w) he->p2p_worker = nullptr;
    store_ctrl_entry_release_worker(e, &w->worker);
    // From here on the worker thread may free its record at any moment.
    answer(w, MSG_P2P_CTRL_BYE);
    if (store_ctrl_entry_covered(e) && !e->complete) {
        e->complete = 1;
        store_ctrl_notify_clients(e);
    }
    store_ctrl_try_free(e);
}

}  // namespace

int http_ctrl_entry_position_tail(HTTP_CTRL_ENTRY* he, int64_t* from, int64_t* dlen) {
    const int64_t zb = he->p2p_off_begin;
    const int64_t ze = zone_end(he);
    const int n = store_range_set_size(he->p2p_ranges);
    if (n == 0 || he->p2p_off_dlen <= 0) return 0;
    // The last stretch of the zone that no received range covers.
    int64_t gap_begin = -1, gap_end = -1;
    int64_t pos = zb;
    for (int i = 0; i < n && pos < ze; i++) {
        const STORE_RANGE* r = store_range_set_index(he->p2p_ranges, i);
        if (r->end <= pos) continue;
        if (r->begin > pos) {
            gap_begin = pos;
            gap_end = std::min(r->begin, ze);
        }
        pos = std::max(pos, r->end);
    }
    if (pos < ze) {
        gap_begin = pos;
        gap_end = ze;
    }
    if (gap_begin < 0) return 0;
    if (gap_end < ze) p2p_ctrl_debug("%s(%d): realloc", __func__, __LINE__);
    *from = gap_begin;
    *dlen = gap_end - gap_begin;
    return 1;
}

int http_ctrl_p2p_start(HTTP_CTRL_ENTRY* he) {
    if (!may_start(he)) return 0;
    STORE_CTRL_ENTRY* e = &he->entry;
    HTTP_CTRL* hc = http_ctrl(e->ctrl);
    int64_t from = 0, dlen = 0;
    if (!http_ctrl_entry_position_tail(he, &from, &dlen) &&
        store_ctrl_entry_position_tail(e, P2P_ZONE_LEN, &from, &dlen) != 1) {
        he->p2p_status = P2P_STATUS_END;
        acl_msg_info("%s(%d): no task for p2p worker", __func__, __LINE__);
        return 0;
    }
    he->p2p_off_begin = from;
    he->p2p_off_dlen = dlen;
    P2P_WORKER* w = p2p_worker_create(e, from, dlen);
    he->p2p_worker = w;
    store_ctrl_entry_count_p2p_worker(e, &w->worker);
    schedule_watchdog(he, w->worker.id);
    const time_t now = store_time_now();
    hc->p2p_speed_time = now;
    if (he->p2p_first_start == 0) he->p2p_first_start = now;
    he->p2p_last_start = now;
    he->p2p_starts++;
    p2p_ctrl_debug("%s(%d): rc=%s, zone from=%llu, dlen=%llu, starts=%d", __func__, __LINE__, e->id,
                   ull(from), ull(dlen), he->p2p_starts);
    if (acl_workq_add(e->ctrl->wq, p2p_job, 0, w) != 0)
        acl_msg_fatal("%s(%d): add p2p worker job error", __func__, __LINE__);
    return 1;
}

int http_ctrl_p2p_hook(int type, STORE_CTRL* ctrl, void* data) {
    auto* worker = static_cast<STORE_WORKER*>(data);
    (void)ctrl;
    if (!worker->p2p) {
        if (type == MSG_WORKER_READY) http_ctrl_p2p_start(http_entry(worker->entry));
        return 0;
    }
    auto* w = reinterpret_cast<P2P_WORKER*>(worker);
    HTTP_CTRL_ENTRY* he = http_entry(worker->entry);
    switch (type) {
        case MSG_P2P_WORKER_READY:
            msg_p2p_worker_ready(he, w);
            return 1;
        case MSG_P2P_WORKER_QUIT:
            msg_p2p_worker_quit(he, w);
            return 1;
        case MSG_P2P_WORKER_EOPEN:
            if (he->p2p_worker == w) he->p2p_worker = nullptr;
            he->p2p_status = P2P_STATUS_ERROR;
            stop_p2p_worker(w);
            return 1;
        case MSG_P2P_WORKER_NORC:
            he->p2p_status = P2P_STATUS_NORC;
            stop_p2p_worker(w);
            p2p_ctrl_debug("%s(%d): no rc msg", __func__, __LINE__);
            return 1;
        default:
            acl_msg_error("%s(%d): unknown p2p msg type(%d)", __func__, __LINE__, type);
            return 1;
    }
}

void http_ctrl_p2p_after(int type, STORE_CTRL_ENTRY* entry) {
    if (type != MSG_WORKER_READY && type != MSG_WORKER_QUIT) return;
    HTTP_CTRL_ENTRY* he = http_entry(entry);
    if (entry->complete && he->p2p_worker != nullptr) stop_p2p_worker(he->p2p_worker);
}
