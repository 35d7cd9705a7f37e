// The fast schedule's planner: gaps split evenly, the browser's stretch, and
// the cuts near the end.
#include "store/store_ctrl_fast.h"

#include <algorithm>
#include <vector>

#include "acl_msg.h"
#include "store/store_ctrl_entry.h"
#include "store/store_due.h"
#include "store/store_range.h"
#include "store/store_worker.h"

namespace {

// The plain cast needs the ring link to sit at the start of STORE_WORKER.
STORE_WORKER* ring_worker(STORE_RING* link) { return reinterpret_cast<STORE_WORKER*>(link); }

template <typename Fn>
void for_each_http_worker(const STORE_CTRL_ENTRY* entry, Fn fn) {
    // The const_cast only lets the walk use the ring's non-const links; nothing here is changed.
    auto* head = const_cast<STORE_RING*>(&entry->workers);
    for (STORE_RING* p = head->next; p != head; p = p->next) {
        STORE_WORKER* w = ring_worker(p);
        if (!w->p2p) fn(w);
    }
}

// The parts of [0, L) that nothing on disk and no open worker covers.
std::vector<STORE_RANGE> unplanned_gaps(const STORE_CTRL_ENTRY* entry) {
    // Example: length 1000, one worker claiming [0,400) and [600,700) on disk give the gaps
    // [400,600) and [700,1000).
    const int64_t len = entry->content_length;
    STORE_RANGE_SET* planned = store_range_set_new(STORE_RANGES_HINT);
    for_each_http_worker(entry, [&](const STORE_WORKER* w) {
        // A cut worker counts only to its cut point, and an open-ended one to the body's end.
        int64_t end = store_ctrl_fast_claim_end(entry, w);
        if (end > w->off_begin) store_range_set_insert(planned, w->off_begin, end);
    });
    for (int i = 0; i < store_range_set_size(entry->ranges); i++) {
        const STORE_RANGE* r = store_range_set_index(entry->ranges, i);
        store_range_set_insert(planned, r->begin, r->end);
    }
    std::vector<STORE_RANGE> gaps;
    int64_t at = 0;
    for (int i = 0; i < store_range_set_size(planned) && at < len; i++) {
        const STORE_RANGE* r = store_range_set_index(planned, i);
        if (r->begin > at) gaps.push_back({at, std::min(r->begin, len)});
        // max keeps the walk from stepping back over ranges that overlap or nest.
        at = std::max(at, r->end);
    }
    if (at < len) gaps.push_back({at, len});
    store_range_set_free(planned);
    return gaps;
}

// Upper median for an even count; the vector must not be empty and its order is changed.
int64_t median(std::vector<int64_t>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
}

int64_t median_rate_of_others(const STORE_CTRL_ENTRY* entry, const STORE_WORKER* victim,
                              int64_t now_ms) {
    std::vector<int64_t> rates;
    for_each_http_worker(entry, [&](const STORE_WORKER* w) {
        if (w == victim) return;
        int64_t r = store_ctrl_fast_rate(w, now_ms);
        if (r >= 0) rates.push_back(r);
    });
    if (rates.empty()) return -1;
    return median(rates);
}

void cut(STORE_WORKER* w, int64_t at) {
    w->cut = 1;
    w->cut_end = at;
}

}  // namespace

int64_t store_ctrl_fast_claim_end(const STORE_CTRL_ENTRY* entry, const STORE_WORKER* w) {
    if (w->cut) return w->cut_end;
    if (w->off_dlen < 0) return entry->content_length;
    return w->off_begin + w->off_dlen;
}

// Bytes per second since the worker started, -1 until STORE_FAST_RATE_MS have passed: 500000 bytes
// in 2000 ms give 250000.
int64_t store_ctrl_fast_rate(const STORE_WORKER* worker, int64_t now_ms) {
    int64_t age = now_ms - worker->start_ms;
    if (age < STORE_FAST_RATE_MS) return -1;
    return worker->got * 1000 / age;
}

// Limits the first worker, while uncut and reading to the end, to an even share of the body after
// the first bytes. Length 1100, first bytes 100 and worker_limit 4 give a share of 250, so a
// worker at 200 is cut at 350; one already past 350 is cut where it stands.
void store_ctrl_fast_keep_stretch(STORE_CTRL_ENTRY* entry) {
    const int64_t len = entry->content_length;
    if (len <= 0 || entry->worker_limit < 2) return;
    for_each_http_worker(entry, [&](STORE_WORKER* w) {
        if (!w->first || w->cut || store_ctrl_fast_claim_end(entry, w) < len) return;
        int64_t share = (len - entry->first_dlen) / entry->worker_limit;
        int64_t end = std::max(w->from, entry->first_dlen + share);
        if (end >= len) return;
        cut(w, end);
        acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
            "%s(%d): %s: the browser's connection keeps [%lld, %lld)", __func__, __LINE__,
            entry->id, static_cast<long long>(w->off_begin), static_cast<long long>(end));
    });
}

// Hands out up to slots ranges, each slot going to the gap whose pieces would be largest after one
// more split; an already split gap is not split into pieces under STORE_FAST_PIECE_MIN. Ties go to
// the earlier gap. out must hold slots entries; the count filled is returned.
int store_ctrl_fast_plan(const STORE_CTRL_ENTRY* entry, int slots, STORE_FAST_RANGE* out) {
    if (entry->content_length <= 0 || slots <= 0) return 0;
    std::vector<STORE_RANGE> gaps = unplanned_gaps(entry);
    std::vector<int> pieces(gaps.size(), 0);
    for (int s = 0; s < slots; s++) {
        int best = -1;
        int64_t best_piece = 0;
        for (size_t i = 0; i < gaps.size(); i++) {
            int64_t piece = (gaps[i].end - gaps[i].begin) / (pieces[i] + 1);
            if (pieces[i] > 0 && piece < STORE_FAST_PIECE_MIN) continue;
            if (piece > best_piece) {
                best = static_cast<int>(i);
                best_piece = piece;
            }
        }
        if (best < 0) break;
        pieces[best]++;
    }
    int n = 0;
    for (size_t i = 0; i < gaps.size(); i++) {
        int64_t glen = gaps[i].end - gaps[i].begin;
        for (int j = 0; j < pieces[i]; j++) {
            int64_t b = gaps[i].begin + glen * j / pieces[i];
            // Integer bounds make the pieces tile the gap with no hole: 1000 bytes in 3 pieces
            // give [0,333), [333,666) and [666,1000).
            int64_t e = gaps[i].begin + glen * (j + 1) / pieces[i];
            out[n++] = {b, e - b};
        }
    }
    return n;
}

// Finds work for a worker with none left by taking it from another: first the worker with the most
// left whose rate times STORE_FAST_SLOW_RATIO is under the median of the rest gives up all it has
// left; failing that, the largest remainder is halved.
int store_ctrl_fast_split(STORE_CTRL_ENTRY* entry, const STORE_WORKER* asking, int64_t* from,
                          int64_t* dlen) {
    const int64_t now = store_due_now_ms();
    STORE_WORKER* slow = nullptr;
    STORE_WORKER* largest = nullptr;
    int64_t slow_left = 0, largest_left = 0;
    for_each_http_worker(entry, [&](STORE_WORKER* w) {
        if (w == asking) return;
        int64_t left = store_ctrl_fast_claim_end(entry, w) - w->from;
        if (left <= 0) return;
        if (left > largest_left) {
            largest = w;
            largest_left = left;
        }
        int64_t rate = store_ctrl_fast_rate(w, now);
        int64_t others = median_rate_of_others(entry, w, now);
        if (rate >= 0 && others > 0 && rate * STORE_FAST_SLOW_RATIO < others && left > slow_left) {
            slow = w;
            slow_left = left;
        }
    });
    if (slow != nullptr) {
        *from = slow->from;
        *dlen = slow_left;
        // Only the cut point is recorded; store_ctrl_fast_apply_cut shortens the worker later.
        cut(slow, slow->from);
        acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
            "%s(%d): %s: slow worker %d gives up [%lld, %lld)", __func__, __LINE__, entry->id,
            slow->id, static_cast<long long>(*from), static_cast<long long>(*from + *dlen));
        return 1;
    }
    // A remainder under twice STORE_FAST_SPLIT_MIN is not worth halving.
    if (largest == nullptr || largest_left < 2 * STORE_FAST_SPLIT_MIN) return 0;
    // A worker at 1000 with 800 left keeps [1000,1400) and the new range is [1400,1800).
    int64_t mid = largest->from + largest_left / 2;
    *from = mid;
    *dlen = largest->from + largest_left - mid;
    cut(largest, mid);
    acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
        "%s(%d): %s: worker %d split at %lld, %lld left to it", __func__, __LINE__, entry->id,
        largest->id, static_cast<long long>(mid), static_cast<long long>(mid - largest->from));
    return 1;
}

int store_ctrl_fast_next(STORE_CTRL_ENTRY* entry, const STORE_WORKER* worker, int64_t* from,
                         int64_t* dlen) {
    STORE_FAST_RANGE r;
    // An unplanned gap is used before any worker is cut.
    if (store_ctrl_fast_plan(entry, 1, &r) == 1) {
        *from = r.from;
        *dlen = r.dlen;
        return 1;
    }
    return store_ctrl_fast_split(entry, worker, from, dlen);
}

// Turns a recorded cut into the worker's range and trims its current request. With off_begin 1000
// and cut at 1400, off_dlen becomes 400, and a request from 1200 for 500 bytes shrinks to 200.
// Returns 1 when a cut was pending.
int store_ctrl_fast_apply_cut(STORE_WORKER* worker) {
    if (!worker->cut) return 0;
    worker->cut = 0;
    worker->off_dlen = std::max<int64_t>(worker->cut_end - worker->off_begin, 0);
    if (worker->from + worker->dlen > worker->cut_end)
        worker->dlen = std::max<int64_t>(worker->cut_end - worker->from, 0);
    return 1;
}

STORE_WORKER* store_ctrl_fast_judge(STORE_CTRL_ENTRY* entry, int64_t now_ms, int64_t* from,
                                    int64_t* dlen) {
    // Takeovers are capped per entry by STORE_FAST_TAKEOVER_MAX.
    if (entry->content_length <= 0 || entry->takeovers >= STORE_FAST_TAKEOVER_MAX) return nullptr;
    STORE_WORKER* slow = nullptr;
    int64_t slow_left = 0, slow_expected = 0, slow_others = 0;
    for_each_http_worker(entry, [&](STORE_WORKER* w) {
        int64_t left = store_ctrl_fast_claim_end(entry, w) - w->from;
        // The first worker is never judged, and a worker only replaces the pick when it has
        // strictly more left.
        if (w->first || left <= slow_left) return;
        std::vector<int64_t> rates, waits;
        for_each_http_worker(entry, [&](const STORE_WORKER* o) {
            int64_t reading = now_ms - o->first_ms;
            // Only workers that have a first byte and STORE_FAST_JUDGE_BYTES read count as a
            // yardstick.
            if (o == w || o->got < STORE_FAST_JUDGE_BYTES || o->first_ms == 0 || reading <= 0)
                return;
            rates.push_back(o->got * 1000 / reading);
            waits.push_back(o->first_ms - o->start_ms);
        });
        if (rates.empty()) return;
        int64_t others = median(rates);
        // A far origin makes every new connection wait for its first byte:
        // the time the others waited is not held against this one.
        int64_t expected =
            others * std::max<int64_t>(now_ms - w->start_ms - median(waits), 0) / 1000;
        if (expected < STORE_FAST_JUDGE_BYTES || w->got * STORE_FAST_SLOW_RATIO >= expected) return;
        slow = w;
        slow_left = left;
        slow_expected = expected;
        slow_others = others;
    });
    if (slow == nullptr) return nullptr;
    // The slow worker is cut where it stands and its whole remainder is returned for a new
    // connection.
    entry->takeovers++;
    *from = slow->from;
    *dlen = slow_left;
    cut(slow, slow->from);
    acl_msg_warn(
        "%s(%d): %s: worker %d brought %lld bytes where the others' %lld bytes/s bring %lld; "
        "[%lld, %lld) goes to a new connection",
        __func__, __LINE__, entry->id, slow->id, static_cast<long long>(slow->got),
        static_cast<long long>(slow_others), static_cast<long long>(slow_expected),
        static_cast<long long>(*from), static_cast<long long>(*from + *dlen));
    return slow;
}
