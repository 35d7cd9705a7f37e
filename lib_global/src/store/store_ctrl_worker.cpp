// The controller's side of the worker conversation, the worker-start
// schedule and starting a worker by planning.
#include <algorithm>
#include <vector>

#include "acl_msg.h"
#include "acl_timer.h"
#include "acl_workq.h"
#include "store/store_ctrl_fast.h"
#include "store/store_due.h"
#include "store/store_file.h"
#include "store/store_range.h"
#include "store/store_stat.h"
#include "store/store_time.h"
#include "store/store_timer.h"
#include "store/store_worker.h"
#include "store_ctrl_private.h"

namespace {

constexpr time_t kStartStep = 3;  // seconds per created worker in the start schedule

int64_t start_threshold(const STORE_CTRL_ENTRY* e) {
    return static_cast<int64_t>(e->max_thread) * STORE_FIRST_CLAIM;
}

void worker_job(int, ACL_WORKER_ATTR* attr) {
    auto* w = static_cast<STORE_WORKER*>(attr->job_arg);
    STORE_CTRL* ctrl = w->ctrl;
    store_worker_start(ctrl, w, w->first);
    // The entry may be gone by now: worker_free touches only the worker's own records.
    ctrl->ops.worker_free(w);
}

void timer_fn_worker_start(STORE_TIMER_ITEM* item) {
    STORE_CTRL_ENTRY* entry = store_ctrl_find(item->ctrl, item->key);
    if (entry == nullptr) return;
    if (entry->can_save && store_ctrl_entry_prefix_end(entry) < start_threshold(entry)) {
        store_ctrl_schedule_start(entry, kStartStep * entry->created);
        return;
    }
    if (entry->can_save) store_ctrl_entry_chunk_from_speed(entry);
    if (store_ctrl_start_worker(entry)) {
        if (entry->client_opens == 0 && entry->sync_stop)
            acl_msg_warn("%s(%d): client_opens=0, but start worker ok", __func__, __LINE__);
        return;
    }
    store_ctrl_check_exhausted(entry);
}

void answer(STORE_WORKER* w, int type) { store_ctrl_send(w->queue, type, w); }

void start_planned(STORE_CTRL_ENTRY* entry, int64_t from, int64_t dlen) {
    STORE_WORKER* w = entry->ctrl->ops.worker_create(entry, from, dlen);
    store_ctrl_entry_count_worker(entry, w, 1);
    store_ctrl_queue_worker(entry->ctrl, w, 0);
}

void due_fill(STORE_CTRL* ctrl, const char* id) {
    STORE_CTRL_ENTRY* entry = store_ctrl_find(ctrl, id);
    if (entry == nullptr) return;
    if (store_ctrl_fast_fill(entry) == 0) store_ctrl_check_exhausted(entry);
}

// Fast schedule: a worker at the end of its range takes the next planned one
// on its connection; 1 when it got one.
bool give_next(STORE_CTRL_ENTRY* entry, STORE_WORKER* w) {
    if (w->first || !entry->fast || entry->content_length <= 0 || entry->max_thread <= 1)
        return false;
    int64_t from, dlen;
    if (!store_ctrl_fast_next(entry, w, &from, &dlen)) return false;
    acl_debug(ACL_DEBUG_STORE, 2)("%s(%d): %s: worker %d goes on with [%lld, %lld)", __func__,
                                  __LINE__, entry->id, w->id, static_cast<long long>(from),
                                  static_cast<long long>(from + dlen));
    w->off_begin = from;
    w->off_dlen = dlen;
    w->from = from;
    w->mark_time = store_time_now();
    w->mark_from = from;
    w->stalled = 0;
    answer(w, MSG_CTRL_NEXT);
    return true;
}

void add_bytes(STORE_CTRL_ENTRY* entry, STORE_WORKER* w, int64_t n) {
    entry->ctrl->total += n;
    entry->http_bytes += n;
    if (w->first_ms == 0 && n > 0) w->first_ms = store_due_now_ms();
    w->got += n;
    entry->fail_streak = 0;
}

// Fast schedule: a connection far behind the others is not left to hold its
// range until another comes free: it is dropped (out of the ring, its slot
// given back; its thread learns at its next report) and a new connection
// takes its rest at once. The dropped one, or null.
STORE_WORKER* take_over_slow(STORE_CTRL_ENTRY* entry) {
    if (!entry->fast || entry->content_length <= 0 || entry->max_thread <= 1) return nullptr;
    int64_t from, dlen;
    STORE_WORKER* slow = store_ctrl_fast_judge(entry, store_due_now_ms(), &from, &dlen);
    if (slow == nullptr) return nullptr;
    slow->dropped = 1;
    store_ctrl_entry_detach_worker(entry, slow);
    start_planned(entry, from, dlen);
    return slow;
}

// Counts a worker that delivered nothing; 1 when it is one. A connection
// dropped for slowness is no sign that the origin refuses.
bool count_failure(STORE_CTRL_ENTRY* entry, const STORE_WORKER* w, const char* myname) {
    if (w->first || w->p2p || w->got > 0 || w->dropped) return false;
    entry->fail_count++;
    entry->fail_streak++;
    if (entry->fail_count == STORE_FAIL_MAX)
        acl_msg_warn("%s(%d): %s: %d workers delivered nothing, no more are started", myname,
                     __LINE__, entry->id, entry->fail_count);
    return true;
}

}  // namespace

void store_ctrl_queue_worker(STORE_CTRL* ctrl, STORE_WORKER* worker, int first) {
    worker->first = first;
    if (acl_workq_add(ctrl->wq, worker_job, 0, worker) != 0)
        acl_msg_fatal("%s(%d): add worker job error", __func__, __LINE__);
}

void store_ctrl_schedule_start(STORE_CTRL_ENTRY* entry, time_t delay) {
    STORE_TIMER_ITEM* item = store_timer_item_alloc(entry->ctrl, entry->id, timer_fn_worker_start,
                                                    sizeof(STORE_TIMER_ITEM));
    acl_timer_request(entry->ctrl->timer, item, delay);
}

void store_ctrl_check_exhausted(STORE_CTRL_ENTRY* entry) {
    if (entry->complete || entry->exhausted || entry->content_length <= 0) return;
    if (entry->worker_opens > 0 || !store_ctrl_entry_out_of_tries(entry)) return;
    entry->exhausted = 1;
    acl_msg_warn("%s(%d): %s: no way left to the missing bytes, the body ends at %lld of %lld",
                 __func__, __LINE__, entry->id,
                 static_cast<long long>(std::max<int64_t>(store_ctrl_entry_prefix_end(entry), 0)),
                 static_cast<long long>(entry->content_length));
    store_ctrl_notify_clients(entry);
}

int store_ctrl_start_worker(STORE_CTRL_ENTRY* entry) {
    if (entry->complete || entry->exhausted) return 0;
    int64_t len = entry->content_length;
    if (len > 0 && store_ctrl_entry_downloaded(entry) >= len) {
        entry->complete = 1;
        return 0;
    }
    if (entry->worker_opens >= entry->worker_limit) return 0;
    if (store_ctrl_entry_out_of_tries(entry)) return 0;
    // A download that fell back to one connection keeps one.
    if (entry->max_thread <= 1 && entry->worker_opens >= 1) return 0;
    int64_t from = 0, dlen = -1;
    if (len < 0) {
        if (entry->created > 0) return 0;
    } else {
        store_ctrl_entry_position(entry, &from, &dlen);
        if (from >= len) return 0;
    }
    STORE_WORKER* w = entry->ctrl->ops.worker_create(entry, from, dlen);
    store_ctrl_entry_count_worker(entry, w, 1);
    store_ctrl_queue_worker(entry->ctrl, w, 0);
    return 1;
}

int store_ctrl_fast_fill(STORE_CTRL_ENTRY* entry) {
    int64_t len = entry->content_length;
    if (len <= 0 || entry->max_thread <= 1) return store_ctrl_start_worker(entry);
    if (entry->complete || entry->exhausted || store_ctrl_entry_out_of_tries(entry)) return 0;
    if (store_ctrl_entry_downloaded(entry) >= len) {
        entry->complete = 1;
        return 0;
    }
    int slots = entry->worker_limit - entry->worker_opens;
    if (slots <= 0) return 0;
    store_ctrl_fast_keep_stretch(entry);
    std::vector<STORE_FAST_RANGE> plan(static_cast<size_t>(slots));
    int n = store_ctrl_fast_plan(entry, slots, plan.data());
    for (int i = 0; i < n; i++) start_planned(entry, plan[i].from, plan[i].dlen);
    int started = n;
    for (int64_t from, dlen; started < slots && store_ctrl_fast_split(entry, nullptr, &from, &dlen);
         started++)
        start_planned(entry, from, dlen);
    return started;
}

void store_ctrl_fast_fill_later(STORE_CTRL_ENTRY* entry, int64_t delay_ms) {
    store_due_add(entry->ctrl->due, entry->id, delay_ms, due_fill);
}

void store_ctrl_msg_worker_open(STORE_CTRL* ctrl, STORE_WORKER* worker) {
    const char* myname = "msg_worker_open";
    STORE_CTRL_ENTRY* entry = worker->entry;
    if (entry->fast) {
        // Every slot was filled when the download began; this only takes up
        // a slot that a rest-off report gave back meanwhile.
        store_ctrl_fast_fill(entry);
        return;
    }
    time_t c = entry->created;
    time_t m = std::max(entry->worker_limit, 1);
    time_t delay;
    if (!entry->can_save)
        delay = 1;
    else if (store_ctrl_entry_prefix_end(entry) >= start_threshold(entry))
        delay = kStartStep * (c % m);
    else
        delay = kStartStep * c;
    if (delay == 0) delay = kStartStep;
    store_ctrl_schedule_start(entry, delay);
    time_t now = store_time_now();
    acl_debug(ACL_DEBUG_STORE, 2)("%s(%d): trigger another tm=%ld, now=%ld, inter=%ld", myname,
                                  __LINE__, static_cast<long>(now + delay), static_cast<long>(now),
                                  static_cast<long>(now - ctrl->trigger_time));
    ctrl->trigger_time = now;
}

void store_ctrl_msg_worker_ready(STORE_CTRL* ctrl, STORE_WORKER* worker) {
    const char* myname = "msg_worker_ready";
    (void)ctrl;
    STORE_CTRL_ENTRY* entry = worker->entry;
    if (worker->dropped) {
        // Its range is another connection's now.
        answer(worker, MSG_CTRL_STOP);
        return;
    }
    if (store_ctrl_fast_apply_cut(worker) && worker->dlen == 0) {
        // Everything it read lies past a cut another connection now fetches.
        if (!give_next(entry, worker)) answer(worker, MSG_CTRL_STOP);
        return;
    }
    int64_t to = worker->from + worker->dlen;
    const STORE_RANGE* met = store_range_set_lookup(entry->ranges, to);
    // The fast schedule plans ranges that end where fetched data begins: a
    // chunk that ends its range there goes on to the next range below.
    if (met != nullptr && entry->fast && worker->off_dlen >= 0 &&
        to == worker->off_begin + worker->off_dlen)
        met = nullptr;
    if (met != nullptr) {
        acl_debug(ACL_DEBUG_STORE, 2)(
            "%s(%d): ok find it, sw->from=%lld, to=%lld, dlen=%lld, ditem->begin=%lld, "
            "ditem->end=%lld",
            myname, __LINE__, static_cast<long long>(worker->from), static_cast<long long>(to),
            static_cast<long long>(worker->dlen), static_cast<long long>(met->begin),
            static_cast<long long>(met->end));
        if (store_file_write(worker) == worker->dlen) {
            store_range_set_insert(entry->ranges, worker->off_begin, to);
            store_ctrl_notify_clients(entry);
        } else {
            acl_msg_error("%s(%d): write error(%s)", myname, __LINE__, store_file_strerror(worker));
        }
        add_bytes(entry, worker, worker->dlen);
        store_stat_log_due(entry);
        answer(worker, MSG_CTRL_STOP);
        return;
    }
    if (store_file_write(worker) != worker->dlen) {
        acl_msg_error("%s(%d): write error(%s)", myname, __LINE__, store_file_strerror(worker));
        answer(worker, MSG_CTRL_STOP);
        return;
    }
    store_range_set_insert(entry->ranges, worker->off_begin, to);
    add_bytes(entry, worker, worker->dlen);
    store_ctrl_entry_speed(entry);
    store_stat_log_due(entry);
    worker->from = to;
    store_ctrl_notify_clients(entry);

    if (entry->client_opens == 0 && entry->sync_stop) {
        acl_debug(ACL_DEBUG_STORE, 2)(
            "%s(%d): send STOP MSG to worker,worker=%d, %d; client=%d, %d", myname, __LINE__,
            entry->worker_opens, store_ring_size(&entry->workers), entry->client_opens,
            store_ring_size(&entry->waiters));
        answer(worker, MSG_CTRL_STOP);
    } else if (take_over_slow(entry) == worker) {
        answer(worker, MSG_CTRL_STOP);
    } else if (worker->off_dlen >= 0 && worker->from >= worker->off_begin + worker->off_dlen) {
        acl_debug(ACL_DEBUG_STORE, 2)(
            "%s(%d): send STOP MSG to worker,off_dlen=%lu, begin=%lu, from=%lu, dlen=%d, end=%lu",
            myname, __LINE__, static_cast<unsigned long>(worker->off_dlen),
            static_cast<unsigned long>(worker->off_begin), static_cast<unsigned long>(worker->from),
            static_cast<int>(worker->dlen),
            static_cast<unsigned long>(worker->off_begin + worker->off_dlen));
        if (!give_next(entry, worker)) answer(worker, MSG_CTRL_STOP);
    } else if (store_ctrl_entry_worker_stalled(entry, worker)) {
        answer(worker, MSG_CTRL_STOP);
    } else if (!entry->fast && entry->can_save && store_ctrl_entry_worker_if_stop(entry, worker)) {
        answer(worker, MSG_CTRL_STOP);
    } else {
        answer(worker, MSG_CTRL_GOON);
    }
}

void store_ctrl_msg_worker_quit(STORE_CTRL* ctrl, STORE_WORKER* worker) {
    const char* myname = "msg_worker_quit";
    (void)ctrl;
    STORE_CTRL_ENTRY* entry = worker->entry;
    if (worker->first)
        acl_debug(ACL_DEBUG_STORE, 2)(
            "msg_worker_quit: first worker quit now, next position from=%llu",
            static_cast<unsigned long long>(worker->from));
    bool refused = worker->eopened != 0;
    bool good = !refused && worker->support_range;
    bool failed = count_failure(entry, worker, myname);
    bool stalled = worker->stalled != 0;
    // A body ending before its length (the first connection's, or a range's)
    // is the origin's own word that the rest may not exist.
    if (!worker->p2p && !worker->dropped && worker->dlen == -1 && worker->off_dlen >= 0 &&
        (worker->first || worker->from > worker->off_begin) &&
        worker->from < worker->off_begin + worker->off_dlen)
        entry->ended_short = 1;
    store_ctrl_entry_detach_worker(entry, worker);
    store_ctrl_entry_release_worker(entry, worker);
    // From here on the worker thread may free its record at any moment.
    answer(worker, MSG_CTRL_BYE);

    int64_t len = entry->content_length;
    if (entry->worker_limit == 1 && len < 0) {
        acl_debug(ACL_DEBUG_STORE, 2)("%s(%d): download over, content_length=-1", myname, __LINE__);
        entry->complete = 1;
    } else if (store_ctrl_entry_covered(entry)) {
        entry->complete = 1;
    }
    if (entry->complete) store_ctrl_notify_clients(entry);

    if (entry->rest_count > 0 && good) {
        if (entry->fast)
            store_ctrl_fast_fill(entry);
        else
            store_ctrl_start_worker(entry);
        entry->rest_count--;
        entry->worker_limit++;
        store_ctrl_try_free(entry);
        return;
    }
    if (entry->client_opens > 0 || !entry->sync_stop) {
        time_t c = entry->created;
        time_t m = std::max(entry->worker_limit, 1);
        if (entry->fast) {
            // Replaced at once, except one that failed (see below).
            if (refused || failed)
                store_ctrl_fast_fill_later(entry, STORE_FAST_RETRY_MS);
            else
                store_ctrl_fast_fill(entry);
        } else if (refused || failed) {
            // A worker that could not open, or delivered nothing, is not
            // replaced at once: a server that fails every connection (or
            // answers every range empty) would otherwise be asked in a loop.
            store_ctrl_schedule_start(entry, kStartStep);
        } else if (stalled) {
            // The browser waits on the range it held.
            store_ctrl_start_worker(entry);
        } else if (entry->can_save && entry->worker_opens > 0) {
            store_ctrl_schedule_start(entry, kStartStep * (c % m));
        } else {
            store_ctrl_start_worker(entry);
        }
    }
    store_ctrl_check_exhausted(entry);
    store_ctrl_try_free(entry);
}

void store_ctrl_msg_worker_eopen(STORE_CTRL* ctrl, STORE_WORKER* worker) {
    (void)ctrl;
    STORE_CTRL_ENTRY* entry = worker->entry;
    worker->eopened = 1;
    store_ctrl_entry_detach_worker(entry, worker);
    store_ctrl_try_free(entry);
    answer(worker, MSG_CTRL_STOP);
}

void store_ctrl_msg_worker_rest_off(STORE_CTRL* ctrl, STORE_WORKER* worker) {
    const char* myname = "msg_worker_rest_off";
    (void)ctrl;
    STORE_CTRL_ENTRY* entry = worker->entry;
    if (worker->dropped) return;  // its slot and range are another's already
    if (entry->worker_opens == 0) acl_msg_fatal("%s(%d): worker's size=0", myname, __LINE__);
    if (entry->worker_opens == 1) {
        entry->worker_limit = 1;
        worker->off_dlen = entry->content_length;
    } else if (entry->worker_limit > 1) {
        entry->worker_limit--;
        entry->rest_count++;
    }
}
