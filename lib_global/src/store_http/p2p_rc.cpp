// The resource registry and the session's data callback.
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "acl_msg.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_time.h"
#include "store_http/p2p_worker.h"

namespace {

// What the registry knows of the worker fetching a resource.
struct P2P_RC_CTX {
    // These fields are copied from the worker when the resource is added, so the save callback
    // tests offsets against the copies. Later changes to the worker's zone are not seen here.
    P2P_WORKER* worker;
    int64_t begin;  // the zone
    int64_t dlen;
    STORE_MSG_QUEUE* queue;  // the worker's
};

// There is one record per resource id, because p2p_rc_add refuses a second. fifo owns the pieces
// the session delivered and the worker has not yet popped, oldest first.
struct P2P_RC {
    uint64_t rc;
    P2P_RC_CTX ctx;
    std::deque<RC_DATA*> fifo;
};

// The mutex guards the vector and every record's fifo. The session callback and all workers go
// through it.
struct Registry {
    std::mutex mu;
    std::vector<P2P_RC*> records;
};

// Made once by p2p_rc_init and never freed. Until then the other functions treat the null pointer
// as an empty registry, except p2p_rc_add, which stops the process.
Registry* g_registry = nullptr;
std::once_flag g_registry_once;

#define p2p_rc_debug acl_debug(ACL_DEBUG_P2P_WORKER, 2)

// The caller must hold g_registry->mu. A linear scan returns the only record for rc, or null.
P2P_RC* find_locked(uint64_t rc) {
    if (g_registry == nullptr) return nullptr;
    for (P2P_RC* r : g_registry->records)
        if (r->rc == rc) return r;
    return nullptr;
}

// Pieces still queued when the resource goes are freed with their buffers. The caller removes the
// pointer from the vector.
void free_record(P2P_RC* r) {
    for (RC_DATA* d : r->fifo) p2p_rc_data_free(d);
    delete r;
}

// The message carries the worker as its context, which the worker's pop checks.
void post(STORE_MSG_QUEUE* queue, int type, P2P_WORKER* worker) {
    store_msg_queue_push(queue, store_msg_worker(type, worker));
}

// The lock must be held. The data is copied, so the caller's buffer may be reused on return. A
// zero length stops the process; p2p_save_fn filters it out first, so only p2p_rc_data_push can
// reach this with one. Always returns 0, since every failure is fatal.
int push_locked(P2P_RC* r, const char* data, const P2P_DATA_DELIVERY* range) {
    // The registry's push, whether the caller took the lock or already held it.
    const char* myname = "p2p_rc_data_push";
    if (range->length == 0)
        acl_msg_fatal("%s(%d): range->size(%llu) invalid", myname, __LINE__,
                      static_cast<unsigned long long>(range->length));
    auto* d = static_cast<RC_DATA*>(std::calloc(1, sizeof(RC_DATA)));
    if (d == nullptr) acl_msg_fatal("%s(%d): can't calloc for RC_DATA", myname, __LINE__);
    d->buf = static_cast<char*>(std::malloc(range->length));
    if (d->buf == nullptr) acl_msg_fatal("%s(%d): can't calloc for buf", myname, __LINE__);
    std::memcpy(d->buf, data, range->length);
    // Converting to signed turns an all-ones begin into -1, the value the worker drops as invalid.
    d->begin = static_cast<int64_t>(range->begin);
    d->size = static_cast<int64_t>(range->length);
    r->fifo.push_back(d);
    return 0;
}

}  // namespace

// call_once builds the registry on the first call only; later calls just log. The address and port
// serve only that debug line. The reserve is a hint, not a cap on records.
int p2p_rc_init(const char* session_ip, int session_port) {
    std::call_once(g_registry_once, [] {
        g_registry = new (std::nothrow) Registry;
        if (g_registry != nullptr) g_registry->records.reserve(P2P_RC_CAPACITY);
    });
    if (g_registry == nullptr) acl_msg_fatal("%s(%d): create array error", __func__, __LINE__);
    p2p_rc_debug("%s(%d): P2P registry for session %s:%d", __func__, __LINE__,
                 session_ip != nullptr ? session_ip : "", session_port);
    return 0;
}

// Returns 1 and leaves the existing record untouched when rc is already registered. worker must
// not be null, since its zone is read here.
int p2p_rc_add(uint64_t rc, P2P_WORKER* worker, STORE_MSG_QUEUE* queue) {
    if (g_registry == nullptr) acl_msg_fatal("%s(%d): registry not made", __func__, __LINE__);
    std::lock_guard<std::mutex> lock(g_registry->mu);
    if (find_locked(rc) != nullptr) {
        acl_msg_warn("%s(%d): rc(%llu) already exist", __func__, __LINE__,
                     static_cast<unsigned long long>(rc));
        return 1;
    }
    auto* r = new (std::nothrow) P2P_RC;
    if (r == nullptr) acl_msg_fatal("%s(%d): calloc for P2P_RC error", __func__, __LINE__);
    r->rc = rc;
    r->ctx = P2P_RC_CTX{worker, worker->worker.off_begin, worker->worker.off_dlen, queue};
    g_registry->records.push_back(r);
    return 0;
}

// Only the worker that added rc may delete it; another worker gets -1 with nothing logged. The
// erase invalidates the iterator, hence the immediate return.
int p2p_rc_del(uint64_t rc, P2P_WORKER* worker) {
    if (g_registry == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_registry->mu);
    auto& recs = g_registry->records;
    for (auto it = recs.begin(); it != recs.end(); ++it) {
        if ((*it)->rc != rc) continue;
        if ((*it)->ctx.worker != worker) return -1;
        free_record(*it);
        recs.erase(it);
        return 0;
    }
    acl_msg_error("%s(%d): rc(%llu) not found", __func__, __LINE__,
                  static_cast<unsigned long long>(rc));
    return -1;
}

int p2p_rc_data_push(uint64_t rc, const char* data, const P2P_DATA_DELIVERY* range) {
    if (g_registry == nullptr) return -1;
    std::lock_guard<std::mutex> lock(g_registry->mu);
    P2P_RC* r = find_locked(rc);
    if (r == nullptr) {
        acl_msg_error("%s(%d): rc(%llu) not found", __func__, __LINE__,
                      static_cast<unsigned long long>(rc));
        return -1;
    }
    return push_locked(r, data, range);
}

// found tells a missing record (0) from an empty fifo (1); both return null. The caller owns a
// returned piece and frees it with p2p_rc_data_free.
RC_DATA* p2p_rc_data_pop(uint64_t rc, int* found) {
    *found = 0;
    if (g_registry == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(g_registry->mu);
    P2P_RC* r = find_locked(rc);
    if (r == nullptr) {
        acl_msg_error("%s(%d): rc(%llu) not found", __func__, __LINE__,
                      static_cast<unsigned long long>(rc));
        return nullptr;
    }
    *found = 1;
    if (r->fifo.empty()) return nullptr;
    RC_DATA* d = r->fifo.front();
    r->fifo.pop_front();
    return d;
}

void p2p_rc_data_free(RC_DATA* d) {
    if (d == nullptr) return;
    std::free(d->buf);
    std::free(d);
}

int p2p_rc_count(void) {
    if (g_registry == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_registry->mu);
    return static_cast<int>(g_registry->records.size());
}

// The session's data callback, matched to a record by range->rid. Returns the bytes queued, 0 when
// a piece is dropped or only a signal is posted, and -1 for the end marker. Posting happens under
// the lock after the piece is queued, so the worker finds the piece when it handles READY.
int64_t p2p_save_fn(const char* data, const P2P_DATA_DELIVERY* range) {
    if (g_registry == nullptr || range == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_registry->mu);
    p2p_rc_debug("%s(%d): rc=%llu, begin=%llu, dlen=%llu", __func__, __LINE__,
                 static_cast<unsigned long long>(range->rid),
                 static_cast<unsigned long long>(range->begin),
                 static_cast<unsigned long long>(range->length));
    P2P_RC* r = find_locked(range->rid);
    if (r == nullptr || r->ctx.worker == nullptr) {
        acl_msg_warn("%s(%d): param null, p2p worker stopping!", __func__, __LINE__);
        return 0;
    }
    // Offsets are signed here, so that begin -1 (the end) passes the zone test.
    const auto begin = static_cast<int64_t>(range->begin);
    // With a zone at 1000 of 500 bytes the end is 1500, so a begin of 1499 passes and 1500 is
    // dropped.
    if (begin >= r->ctx.begin + r->ctx.dlen) {
        acl_msg_warn("%s(%d): range->begin overflow", __func__, __LINE__);
        return 0;
    }
    // Null data tells the worker the resource is not there (NORC). This is tested before begin, so
    // a null piece at -1 still reports NORC.
    if (data == nullptr) {
        post(r->ctx.queue, MSG_P2P_WORKER_NORC, r->ctx.worker);
        return 0;
    }
    // The end marker: the worker ends the transfer once the queued pieces are handed on.
    if (begin == -1) {
        post(r->ctx.queue, MSG_P2P_WORKER_QUIT, r->ctx.worker);
        return -1;
    }
    // An empty piece is also taken as the end, but it returns 0 rather than -1.
    if (range->length == 0) {
        post(r->ctx.queue, MSG_P2P_WORKER_QUIT, r->ctx.worker);
        return 0;
    }
    push_locked(r, data, range);
    post(r->ctx.queue, MSG_P2P_WORKER_READY, r->ctx.worker);
    return static_cast<int64_t>(range->length);
}
