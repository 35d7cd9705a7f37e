// The range planner, the chunk size rules and the stop test of an entry.
#include <algorithm>
#include <vector>

#include "acl_msg.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_range.h"
#include "store/store_time.h"
#include "store/store_worker.h"

namespace {

// The plain cast needs the ring link to sit at the start of STORE_WORKER.
STORE_WORKER* ring_worker(STORE_RING* link) { return reinterpret_cast<STORE_WORKER*>(link); }

// The first worker reads the first client's connection to the end of the body;
// it claims only what it will reach soon, so that a second worker can start
// ahead of it.
bool reads_to_end(const STORE_CTRL_ENTRY* entry, const STORE_WORKER* w) {
    // True for a worker that starts right after the first client's bytes and runs to the end of
    // the body, as the first worker's range does.
    return w->off_begin == entry->first_dlen && w->off_begin + w->off_dlen >= entry->content_length;
}

}  // namespace

// Picks the next range for a new worker: every non-p2p worker's claim and every range on disk go
// into one set, the first hole in it is taken, and its length is capped by chunk_max. An unknown
// length gives the whole body from 0 with dlen -1.
void store_ctrl_entry_position(STORE_CTRL_ENTRY* entry, int64_t* from, int64_t* dlen) {
    int64_t len = entry->content_length;
    if (len < 0) {
        *from = 0;
        *dlen = -1;
        return;
    }

    STORE_RANGE_SET* planned = store_range_set_new(STORE_RANGES_HINT);
    for (STORE_RING* p = entry->workers.next; p != &entry->workers; p = p->next) {
        STORE_WORKER* w = ring_worker(p);
        if (w->p2p) continue;
        if (reads_to_end(entry, w))
            store_range_set_insert(planned, w->off_begin, w->from + STORE_FIRST_CLAIM);
        else
            store_range_set_insert(planned, w->off_begin, w->off_begin + w->off_dlen);
    }
    for (int i = 0; i < store_range_set_size(entry->ranges); i++) {
        const STORE_RANGE* r = store_range_set_index(entry->ranges, i);
        store_range_set_insert(planned, r->begin, r->end);
    }

    int n = store_range_set_size(planned);
    // Nothing planned yet: the whole body from 0 before the cap.
    if (n == 0) {
        *from = 0;
        *dlen = len;
    } else if (n == 1) {
        const STORE_RANGE* r = store_range_set_index(planned, 0);
        // A set that starts after 0 leaves its front gap first.
        if (r->begin > 0) {
            *from = 0;
            *dlen = r->begin;
        } else {
            *from = r->end;
            *dlen = len - *from;
        }
    } else {
        const STORE_RANGE* r0 = store_range_set_index(planned, 0);
        const STORE_RANGE* r1 = store_range_set_index(planned, 1);
        // Only the hole before the first range or between the first two is used. With length 1000
        // and planned [0,100) and [300,500), the result is from 100, dlen 200.
        if (r0->begin > 0) {
            *from = 0;
            *dlen = r0->begin;
        } else {
            *from = r0->end;
            *dlen = r1->begin - *from;
        }
    }
    store_range_set_free(planned);

    int64_t dist = *dlen;
    // Example: a 5 MB hole with chunk_max 2 MB gives dlen 2 MB; the rest stays for later workers.
    if (*dlen > entry->chunk_max) *dlen = entry->chunk_max;
    acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
        "%s(%d): dist=%lld, off_inc=%lld, *pdlen=%lld, from=%lld, end=%lld, n=%d", __func__,
        __LINE__, static_cast<long long>(dist), static_cast<long long>(entry->off_inc),
        static_cast<long long>(*dlen), static_cast<long long>(*from),
        static_cast<long long>(*from + *dlen), n);

    // When saving is off, each time created reaches a multiple of max_thread the cap grows by
    // off_inc times growth, so with off_inc 1 MB it rises by 1 MB, then 2 MB, then 3 MB. The
    // change only affects the next call.
    if (!entry->can_save && entry->max_thread > 0 && entry->created % entry->max_thread == 0) {
        entry->chunk_max += entry->off_inc * entry->growth;
        entry->growth++;
        entry->chunk_max = std::max<int64_t>(entry->chunk_max, STORE_OFF_INC_MIN);
    }
}

// Picks a zone near the body's end of up to want bytes (STORE_TAIL_MAX when want is zero, negative
// or too large), never starting before the first client's bytes. Returns 1 with the zone, 0 when
// there is nothing to give, -1 when the range set is empty or its last range runs past the length.
int store_ctrl_entry_position_tail(STORE_CTRL_ENTRY* entry, int64_t want, int64_t* from,
                                   int64_t* dlen) {
    const int64_t d = want <= 0 || want >= STORE_TAIL_MAX ? STORE_TAIL_MAX : want;
    const int64_t f = entry->first_dlen;
    const int64_t len = entry->content_length;
    if (len < 0 || store_ctrl_entry_downloaded(entry) >= len) return 0;
    const int n = store_range_set_size(entry->ranges);
    if (n == 0) {
        acl_msg_error("%s(%d): dlink's size(%d) invalid", __func__, __LINE__, n);
        return -1;
    }
    const STORE_RANGE* last = store_range_set_index(entry->ranges, n - 1);
    const STORE_RANGE* prev = n >= 2 ? store_range_set_index(entry->ranges, n - 2) : nullptr;
    if (last->end > len) {
        acl_msg_error("%s(%d): ditem->end(%lld) invalid too large", __func__, __LINE__,
                      static_cast<long long>(last->end));
        return -1;
    }
    int64_t begin, end;
    if (last->end == len) {
        // The last range already runs from the first bytes to the end, so nothing is missing after
        // them.
        if (last->begin == f) return 0;
        end = last->begin;
        // Length 1000, first bytes 100, last range [800,1000) and want 300 give [500,800).
        begin = end - d;
        if (begin < f) {
            // The zone is pulled up to the end of the range before the last one when that lies
            // past the first bytes, else to the first bytes.
            begin = prev != nullptr && prev->end > f ? prev->end : f;
            acl_msg_warn("%s(%d): reset from and dlen)", __func__, __LINE__);
        }
        acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
            "%s(%d) from=%lld, to=%lld, dlen=%lld, ditem end=%lld, clen=%lld", __func__, __LINE__,
            static_cast<long long>(begin), static_cast<long long>(end),
            static_cast<long long>(end - begin), static_cast<long long>(last->end),
            static_cast<long long>(len));
    } else {
        end = len;
        // Length 1000 and want 300 give [700,1000) when the end is not yet on disk.
        begin = len - d;
        if (begin < f) {
            begin = f;
            if (prev != nullptr && prev->end > f) {
                begin = prev->end;
                // With a range between the first bytes and the last range, the zone becomes the
                // hole between them.
                end = last->begin;
            }
            acl_msg_warn("%s(%d): reset from and dlen)", __func__, __LINE__);
        }
        acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
            "%s(%d) from=%lld, dlen=%lld, to=%lld, end=%lld, clen=%lld", __func__, __LINE__,
            static_cast<long long>(begin), static_cast<long long>(end - begin),
            static_cast<long long>(end), static_cast<long long>(last->end),
            static_cast<long long>(len));
    }
    // Peers are never asked for bytes already on disk at the zone's start.
    const STORE_RANGE* inside = store_range_set_lookup(entry->ranges, begin);
    // The start is moved past a downloaded range it falls in, which may leave nothing to give.
    if (inside != nullptr && inside->begin <= begin && begin < inside->end) begin = inside->end;
    if (begin >= end) return 0;
    *from = begin;
    *dlen = end - begin;
    return 1;
}

// Sets the chunk size from live speed: 3 open workers at a combined 300000 bytes/s give off_inc
// 600000 (two thirds of workers × speed), capped at STORE_OFF_INC_MAX. Skipped while no worker is
// open, speed is 0, or the lowest range ends short of STORE_FIRST_CLAIM (including -1 for none).
void store_ctrl_entry_chunk_from_speed(STORE_CTRL_ENTRY* entry) {
    if (entry->worker_opens <= 0 || entry->cur_speed == 0) return;
    if (store_ctrl_entry_prefix_end(entry) < STORE_FIRST_CLAIM) return;
    entry->off_inc =
        std::min<int64_t>(entry->worker_opens * entry->cur_speed * 2 / 3, STORE_OFF_INC_MAX);
    entry->chunk_max = std::max<int64_t>(entry->off_inc, STORE_OFF_INC_MIN);
    entry->growth = 1;
}

void store_ctrl_entry_upstat(STORE_CTRL_ENTRY* entry) {
    int64_t have = store_ctrl_entry_downloaded(entry);
    int64_t len = entry->content_length;
    // Only when part of a known length is on disk and threads are set is the rest spread out.
    if (have <= 0 || len <= 0 || have >= len || entry->max_thread <= 0) return;
    int64_t rest = len - have;
    // Same split as at creation, over what is left: 1000 remaining bytes and 3 threads give 334.
    entry->off_inc =
        std::min<int64_t>(rest / entry->max_thread + rest % entry->max_thread, STORE_OFF_INC_MAX);
    entry->chunk_max = std::max<int64_t>(entry->off_inc, STORE_OFF_INC_MIN);
    acl_debug(ACL_DEBUG_STORE_ENTRY, 2)("%s: off_inc=%lld", __func__,
                                        static_cast<long long>(entry->off_inc));
}

// Decides whether to shorten a worker whose range lies too far past the downloaded prefix. It only
// acts once the entry and its last stop are STORE_STOP_REST old, at least two workers are open and
// their mean speed is under STORE_SLOW_WORKER.
int store_ctrl_entry_worker_if_stop(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker) {
    time_t now = store_time_now();
    if (now - entry->start_time < STORE_STOP_REST) return 0;
    int64_t prefix_end = store_ctrl_entry_prefix_end(entry);
    if (prefix_end < 0 || entry->worker_opens < 1) return 0;

    store_ctrl_entry_chunk_from_speed(entry);

    // Division is sound here because worker_opens is at least 1 by the check above.
    int64_t speed = entry->cur_speed / entry->worker_opens;
    if (speed >= STORE_SLOW_WORKER || entry->worker_opens < 2) return 0;
    if (now - entry->stop_time < STORE_STOP_REST) return 0;

    int idx = 0;
    int i = 0;
    for (STORE_RING* p = entry->workers.next; p != &entry->workers; p = p->next) {
        i++;
        if (ring_worker(p) == worker) {
            idx = i;
            break;
        }
    }
    // idx is the worker's 1-based place in the ring, or 0 when it is not found, which makes any
    // positive distance too far.
    int64_t dist = worker->off_begin + worker->off_dlen - prefix_end;
    // Example: worker_limit 4, speed 10000 and idx 2 allow an end up to 80000 bytes past the
    // prefix.
    int64_t allowed = static_cast<int64_t>(entry->worker_limit) * speed * idx;
    if (dist > allowed) {
        // The range now ends where the worker has read to; the planner sees the rest as open
        // again.
        worker->off_dlen = worker->from - worker->off_begin;
        entry->stop_time = now;
        acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
            "%s: stoped it, id=%d, dist=%lu, min=%lu, nworkers=%d, idx=%d", __func__, worker->id,
            static_cast<unsigned long>(dist), static_cast<unsigned long>(entry->chunk_max),
            entry->worker_opens, idx);
        acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
            "%s: ditem end=%lu, inc=%lu, off_begin=%lu, off_dlen=%lu, off_end=%lu", __func__,
            static_cast<unsigned long>(prefix_end), static_cast<unsigned long>(entry->off_inc),
            static_cast<unsigned long>(worker->off_begin),
            static_cast<unsigned long>(worker->off_dlen),
            static_cast<unsigned long>(worker->off_begin + worker->off_dlen));
        return 1;
    }
    acl_debug(ACL_DEBUG_STORE_ENTRY, 3)(
        "%s: continue, id=%d, dist=%lu, min=%lu, nworkers=%d, idx=%d", __func__, worker->id,
        static_cast<unsigned long>(dist), static_cast<unsigned long>(entry->chunk_max),
        entry->worker_opens, idx);
    return 0;
}

namespace {

// A worker's rate for comparison: its last window, or its average so far.
int64_t known_rate(const STORE_WORKER* w, time_t now) {
    // The last stall window's rate if one exists, else the average since start; -1 for a worker
    // under a second old.
    if (w->rate >= 0) return w->rate;
    time_t age = now - w->start_time;
    return age >= 1 ? (w->from - w->off_begin) / age : -1;
}

// Median of the other non-p2p workers' rates, falling back to the entry's average speed when none
// is known.
int64_t others_rate(STORE_CTRL_ENTRY* entry, const STORE_WORKER* worker, time_t now) {
    std::vector<int64_t> rates;
    for (STORE_RING* p = entry->workers.next; p != &entry->workers; p = p->next) {
        const STORE_WORKER* w = ring_worker(p);
        if (w == worker || w->p2p) continue;
        int64_t r = known_rate(w, now);
        if (r >= 0) rates.push_back(r);
    }
    if (rates.empty()) return entry->avr_speed;
    // nth_element gives the upper median for an even count: rates 10 and 40 give 40.
    std::nth_element(rates.begin(), rates.begin() + rates.size() / 2, rates.end());
    return rates[rates.size() / 2];
}

}  // namespace

// Every STORE_STALL_WINDOW seconds, measures the worker's rate over the window and stores it even
// when no stall is found. A stall needs several threads, an open client, the worker sitting at the
// end of the lowest range, and its rate times STORE_STALL_RATIO below the others' median.
int store_ctrl_entry_worker_stalled(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker) {
    time_t now = store_time_now();
    time_t span = now - worker->mark_time;
    if (span < STORE_STALL_WINDOW) return 0;
    int64_t rate = (worker->from - worker->mark_from) / span;
    worker->mark_time = now;
    worker->mark_from = worker->from;
    worker->rate = rate;
    if (entry->max_thread <= 1 || entry->client_opens == 0) return 0;
    if (store_ctrl_entry_prefix_end(entry) != worker->from) return 0;
    int64_t others = others_rate(entry, worker, now);
    if (others <= 0 || rate * STORE_STALL_RATIO >= others) return 0;
    acl_msg_warn(
        "%s(%d): worker %d stalled at %lld (%lld bytes/s, others %lld), its range goes back",
        __func__, __LINE__, worker->id, static_cast<long long>(worker->from),
        static_cast<long long>(rate), static_cast<long long>(others));
    // The unread part of the range goes back to the planner, and the worker is marked stalled.
    worker->off_dlen = worker->from - worker->off_begin;
    worker->stalled = 1;
    return 1;
}

// Updates the controller's total speed and the entry's current and average speed, at most once per
// elapsed second. The timestamp is the controller's, so with several entries the elapsed time
// counts from the last call for any entry.
int store_ctrl_entry_speed(STORE_CTRL_ENTRY* entry) {
    STORE_CTRL* ctrl = entry->ctrl;
    time_t now = store_time_now();
    time_t elapsed = now - ctrl->speed_time;
    if (elapsed < 1) return 0;
    ctrl->total_speed = (ctrl->total - ctrl->total_last) / elapsed;
    ctrl->total_last = ctrl->total;
    // Bytes since the last update over the elapsed seconds: 300000 bytes in 2 s give 150000.
    entry->cur_speed = (entry->http_bytes - entry->http_bytes_last) / elapsed;
    if (now > entry->start_time) entry->avr_speed = entry->http_bytes / (now - entry->start_time);
    entry->http_bytes_last = entry->http_bytes;
    ctrl->speed_time = now;
    acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
        "%s(%d)>> ctrl_entry: speed=%lu, workers=%d, %d;clients=%d, %d; total speed=%lu\r\n",
        __func__, __LINE__, static_cast<unsigned long>(entry->cur_speed), entry->worker_opens,
        store_ring_size(&entry->workers), entry->client_opens, store_ring_size(&entry->waiters),
        static_cast<unsigned long>(ctrl->total_speed));
    return 1;
}
