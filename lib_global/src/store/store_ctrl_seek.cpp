// A worker started where a seeking browser waits.
#include <algorithm>

#include "acl_msg.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_range.h"
#include "store/store_worker.h"
#include "store_ctrl_private.h"

namespace {

// The cast relies on the ring link sitting at the start of STORE_WORKER.
STORE_WORKER* ring_worker(STORE_RING* link) { return reinterpret_cast<STORE_WORKER*>(link); }

// The end of what an open worker will fetch.
int64_t claim_end(const STORE_CTRL_ENTRY* entry, const STORE_WORKER* w) {
    // A negative off_dlen runs to the body's length; otherwise off_begin 1000 and off_dlen 500 end
    // at 1500.
    return w->off_dlen < 0 ? entry->content_length : w->off_begin + w->off_dlen;
}

}  // namespace

// Returns 1 when a worker should start at from and sets dlen to reach the nearest later start of a
// worker's range or of fetched data: length 10000, from 4000, a worker at 6000 and a range at 7000
// give dlen 2000.
int store_ctrl_entry_position_at(STORE_CTRL_ENTRY* entry, int64_t from, int64_t* dlen) {
    const int64_t len = entry->content_length;
    if (entry->complete || entry->exhausted || len <= 0 || from < 0 || from >= len) return 0;
    if (entry->max_thread <= 1 || store_ctrl_entry_out_of_tries(entry)) return 0;
    const STORE_RANGE* have = store_range_set_lookup(entry->ranges, from);
    // from already lies in fetched data.
    if (have != nullptr && have->begin <= from && from < have->end) return 0;

    int64_t end = len;
    for (STORE_RING* p = entry->workers.next; p != &entry->workers; p = p->next) {
        const STORE_WORKER* w = ring_worker(p);
        if (w->p2p) continue;
        if (w->from <= from && from < claim_end(entry, w)) {
            // A worker covering from that is still more than STORE_SEEK_NEAR behind it neither
            // blocks nor caps the new one.
            if (from - w->from <= STORE_SEEK_NEAR) return 0;  // it is about to get there
        } else if (w->off_begin > from) {
            end = std::min(end, w->off_begin);
        }
    }
    for (int i = 0; i < store_range_set_size(entry->ranges); i++) {
        const STORE_RANGE* r = store_range_set_index(entry->ranges, i);
        if (r->begin > from) {
            end = std::min(end, r->begin);
            // The first range past from is taken as the nearest, so this relies on the set's
            // ascending order.
            break;
        }
    }
    *dlen = end - from;
    return 1;
}

int store_ctrl_start_worker_at(STORE_CTRL_ENTRY* entry, int64_t from) {
    int64_t dlen = 0;
    if (!store_ctrl_entry_position_at(entry, from, &dlen)) return 0;
    STORE_WORKER* w = entry->ctrl->ops.worker_create(entry, from, dlen);
    store_ctrl_entry_count_worker(entry, w, 0);
    store_ctrl_queue_worker(entry->ctrl, w, 0);
    acl_debug(ACL_DEBUG_STORE_ENTRY, 2)(
        "%s(%d): %s: worker %d at %lld, dlen=%lld, workers=%d", __func__, __LINE__, entry->id,
        w->id, static_cast<long long>(from), static_cast<long long>(dlen), entry->worker_opens);
    return 1;
}
