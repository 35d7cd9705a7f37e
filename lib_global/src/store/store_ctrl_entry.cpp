/*
 * Builds, counts and frees the per-resource entries. store_ctrl_entry_init fills a zeroed block
 * from the opening client: thread count and chunk size from the content length, copies of id, path
 * and origin, empty worker and waiter rings, an empty range set, and a row in the controller's
 * table under the id. Workers join the entry's ring through the count functions and leave in two
 * steps: detach unlinks and lowers worker_opens for non-p2p workers, release lowers worker_holds.
 * Freeing goes through the ops slot; store_ctrl_entry_clean drops what init built but leaves the
 * table row and the entry count alone.
 */
#include "store/store_ctrl_entry.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "acl_htable.h"
#include "acl_msg.h"
#include "acl_vstream.h"
#include "store/store_ctrl.h"
#include "store/store_due.h"
#include "store/store_file.h"
#include "store/store_range.h"
#include "store/store_time.h"
#include "store/store_worker.h"

STORE_CTRL_ENTRY* store_ctrl_entry_alloc(STORE_CTRL* ctrl, STORE_CLIENT* client, std::size_t size) {
    if (size < sizeof(STORE_CTRL_ENTRY))
        acl_msg_fatal("%s(%d): size(%d) too small", __func__, __LINE__, static_cast<int>(size));
    auto* entry = static_cast<STORE_CTRL_ENTRY*>(std::calloc(1, size));
    if (entry == nullptr) acl_msg_fatal("%s(%d): calloc error", __func__, __LINE__);
    store_ctrl_entry_init(ctrl, entry, client);
    return entry;
}

void store_ctrl_entry_init(STORE_CTRL* ctrl, STORE_CTRL_ENTRY* entry, STORE_CLIENT* client) {
    // Zero is refused; a negative length stands for an unknown body size and is handled below.
    if (client->content_length == 0)
        acl_msg_fatal("%s(%d): content_length(%d) invalid", __func__, __LINE__,
                      static_cast<int>(client->content_length));
    entry->ctrl = ctrl;
    entry->can_save = client->can_save;
    entry->part_save = client->part_save;
    entry->sync_stop = client->sync_stop;
    entry->first_dlen = client->dlen;
    std::memcpy(entry->origin, client->origin, sizeof(entry->origin));

    int64_t len = client->content_length;
    // With no known length only one worker runs, and -1 in content_length and off_inc marks the
    // body as open-ended.
    if (len < 0) {
        entry->max_thread = 1;
        entry->content_length = -1;
        entry->off_inc = -1;
    } else if (len <= STORE_SINGLE_MAX) {
        entry->max_thread = 1;
        entry->content_length = len;
        entry->off_inc = len;
    } else {
        entry->max_thread = client->max_thread;
        entry->content_length = len;
        // max with 1 keeps the division below from dividing by zero when the client asks for fewer
        // than one thread.
        int64_t n = std::max(client->max_thread, 1);
        // The remainder is added so that n chunks reach the end: 1000 bytes over 3 threads gives
        // 333 + 1 = 334, and 3 × 334 covers all 1000.
        entry->off_inc = len / n + len % n;
    }

    // Heap copy owned by the entry; store_ctrl_entry_clean frees it.
    entry->id = strdup(client->id);
    std::snprintf(entry->path, sizeof(entry->path), "%s", client->path);
    // part_path starts equal to path; both are cut to their array size by snprintf.
    std::snprintf(entry->part_path, sizeof(entry->part_path), "%s", client->path);

    // The chunk limits only bind when several workers share the body.
    if (entry->max_thread > 1)
        entry->off_inc = std::clamp<int64_t>(entry->off_inc, STORE_OFF_INC_MIN, STORE_OFF_INC_MAX);

    entry->worker_limit = entry->max_thread;
    entry->chunk_max = entry->off_inc;
    entry->growth = 1;
    store_ring_init(&entry->workers);
    store_ring_init(&entry->waiters);
    entry->ranges = store_range_set_new(STORE_RANGES_HINT);

    // The entry is filed under its own id copy; a failed insert ends the process.
    if (acl_htable_enter(ctrl->table, entry->id, entry) == nullptr)
        acl_msg_fatal("%s(%d): enter htable error", __func__, __LINE__);
    // Raised atomically, matching the atomic decrements made when an entry is dropped.
    std::atomic_ref<int>(ctrl->entries).fetch_add(1);
    entry->start_time = store_time_now();
    // The schedule is fixed for the entry when it is made; later changes to the controller's flag
    // do not reach it.
    entry->fast = ctrl->fast_schedule;
}

void store_ctrl_entry_free(STORE_CTRL_ENTRY* entry) {
    if (entry->ctrl->ops.ctrl_entry_free == nullptr)
        acl_msg_fatal("%s(%d): ctrl_entry_free null", __func__, __LINE__);
    entry->ctrl->ops.ctrl_entry_free(entry);
}

// The entry's own memory is not freed here; the ops free slot reached through
// store_ctrl_entry_free decides that.
void store_ctrl_entry_clean(STORE_CTRL_ENTRY* entry) {
    acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
        "%s: free ctrl_entry ok, time=%lu, avr_speed=%lu", __func__,
        static_cast<unsigned long>(store_time_now() - entry->start_time),
        static_cast<unsigned long>(entry->avr_speed));
    store_range_set_free(entry->ranges);
    entry->ranges = nullptr;
    std::free(entry->id);
    entry->id = nullptr;
    if (entry->fp != nullptr) {
        acl_vstream_close(entry->fp);
        entry->fp = nullptr;
    }
    // The cache file's stream is closed before the file is unlocked.
    store_file_unlock(entry);
}

// created counts every counted worker ever, which the planner uses to pace chunk growth. When a
// planned worker still leaves room under max_thread, the chunk size drops back to off_inc (at
// least STORE_OFF_INC_MIN) and growth restarts at 1.
void store_ctrl_entry_count_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker, int planned) {
    store_ring_append(&entry->workers, &worker->ring);
    worker->start_time = store_time_now();
    worker->mark_time = worker->start_time;
    worker->mark_from = worker->from;
    // -1 means no stall window has been measured yet, so the rate lookups fall back to the average
    // since start.
    worker->rate = -1;
    // Milliseconds, for the fast schedule's rate and first-byte timing; start_time holds seconds.
    worker->start_ms = store_due_now_ms();
    entry->worker_opens++;
    entry->created++;
    entry->worker_holds++;
    if (planned && entry->worker_opens < entry->max_thread) {
        entry->chunk_max = std::max<int64_t>(entry->off_inc, STORE_OFF_INC_MIN);
        entry->growth = 1;
    }
}

// A p2p worker keeps the entry alive through worker_holds but is not counted in worker_opens or
// created, which store_ctrl_entry_detach_worker mirrors by skipping p2p workers.
void store_ctrl_entry_count_p2p_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker) {
    store_ring_append(&entry->workers, &worker->ring);
    worker->start_time = store_time_now();
    entry->worker_holds++;
}

void store_ctrl_entry_detach_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker) {
    // An unlinked worker returns at once, so detaching twice does not lower worker_opens twice.
    if (!store_ring_linked(&worker->ring)) return;
    if (!worker->p2p) {
        entry->worker_opens--;
        if (entry->worker_opens < 0)
            acl_msg_fatal("%s(%d): worker_opens(%d) < 0", __func__, __LINE__, entry->worker_opens);
    }
    store_ring_detach(&worker->ring);
}

void store_ctrl_entry_release_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker) {
    (void)worker;
    // The hold is dropped apart from detaching, so the entry outlives the worker's place in the
    // ring until the worker is done with it.
    if (--entry->worker_holds < 0)
        acl_msg_fatal("%s(%d): worker_holds(%d) < 0", __func__, __LINE__, entry->worker_holds);
}

int64_t store_ctrl_entry_downloaded(const STORE_CTRL_ENTRY* entry) {
    return store_range_set_sum(entry->ranges);
}

int64_t store_ctrl_entry_prefix_end(const STORE_CTRL_ENTRY* entry) {
    const STORE_RANGE* first = store_range_set_index(entry->ranges, 0);
    // End of the range at index 0, or -1 when nothing is on disk.
    return first != nullptr ? first->end : -1;
}

int store_ctrl_entry_covered(const STORE_CTRL_ENTRY* entry) {
    // An unknown or zero length never counts as covered.
    return entry->content_length > 0 && store_ctrl_entry_downloaded(entry) >= entry->content_length;
}

int store_ctrl_entry_out_of_tries(const STORE_CTRL_ENTRY* entry) {
    // Too many failures in all end the tries; after a short body, a smaller run of failures in a
    // row is enough.
    if (entry->fail_count >= STORE_FAIL_MAX) return 1;
    return entry->ended_short && entry->fail_streak >= STORE_FAIL_AFTER_SHORT ? 1 : 0;
}
