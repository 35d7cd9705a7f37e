// The generic worker thread and its conversation with the controller.
#include <algorithm>

#include "acl_msg.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_due.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_time.h"
#include "store/store_worker.h"

namespace {

// Wraps the worker in a message and queues it on the controller's queue, which is shared by all
// workers of that controller.
void send(STORE_CTRL* ctrl, int type, STORE_WORKER* w) {
    store_msg_queue_push(ctrl->queue, store_msg_worker(type, w));
}

// A negative off_dlen marks an open-ended range with no upper limit, so every end check below is
// skipped for it.
bool bounded(const STORE_WORKER* w) { return w->off_dlen >= 0; }

// Pops the next answer, which must be `want`; `myname` names the caller in the log.
void expect_answer(STORE_WORKER* w, int want, const char* want_name, const char* myname) {
    // Blocks until the controller answers. In this handshake any other message type is fatal
    // rather than skipped.
    STORE_MSG* msg = store_msg_queue_pop(w->queue);
    if (msg == nullptr) acl_msg_fatal("%s(%d): msg pop null", myname, __LINE__);
    store_msg_check_ctx(msg, w, myname, __LINE__);
    int type = msg->type;
    store_msg_free(msg);
    if (type != want)
        acl_msg_fatal("%s(%d): control msg(%d) != %s(%d)", myname, __LINE__, type, want_name, want);
}

// Used when the range cannot be opened. The worker reports the failure, waits for STOP, sends QUIT
// and waits for BYE, so the controller releases the worker before the thread returns.
void store_worker_eopen(STORE_CTRL* ctrl, STORE_WORKER* w) {
    send(ctrl, MSG_WORKER_EOPEN, w);
    expect_answer(w, MSG_CTRL_STOP, "MSG_CTRL_STOP", __func__);
    send(ctrl, MSG_WORKER_QUIT, w);
    expect_answer(w, MSG_CTRL_BYE, "MSG_CTRL_BYE", __func__);
}

void store_worker_ready(STORE_CTRL* ctrl, STORE_WORKER* w) {
    // Each check keeps the reported chunk inside [off_begin, off_begin + off_dlen). A chunk
    // outside it would have the controller count bytes this worker was never given.
    if (w->from < w->off_begin)
        acl_msg_fatal("%s(%d): from(%d) < off_begin(%d)", __func__, __LINE__,
                      static_cast<int>(w->from), static_cast<int>(w->off_begin));
    if (w->dlen <= 0)
        acl_msg_warn("%s(%d): dlen(%d) <= 0", __func__, __LINE__, static_cast<int>(w->dlen));
    if (bounded(w) && w->from + w->dlen > w->off_begin + w->off_dlen)
        acl_msg_fatal("%s(%d): from(%d) + dlen(%d) = (%d) > off_begin(%d) + off_dlen(%d) = (%d)",
                      __func__, __LINE__, static_cast<int>(w->from), static_cast<int>(w->dlen),
                      static_cast<int>(w->from + w->dlen), static_cast<int>(w->off_begin),
                      static_cast<int>(w->off_dlen), static_cast<int>(w->off_begin + w->off_dlen));
    send(ctrl, MSG_WORKER_READY, w);
}

// Fast schedule: reads until `want` bytes are in the buffer, so that a round
// trip to the controller carries a whole buffer, unless a read fails or
// STORE_FILL_MS pass first. Bytes read before a failure are handed over; the
// failure ends the next round.
int64_t fill(STORE_CTRL* ctrl, STORE_WORKER* w, int64_t want) {
    // After a failed read, each later call returns -1 until MSG_CTRL_NEXT clears the flag. The
    // bytes read before the failure were already handed over by the call that failed.
    if (w->read_failed) return -1;
    const int64_t deadline = store_due_now_ms() + STORE_FILL_MS;
    int64_t got = 0;
    while (got < want) {
        int n = ctrl->ops.worker_read(w, w->data + got, static_cast<int>(want - got));
        if (n <= 0) {
            w->read_failed = 1;
            break;
        }
        got += n;
        if (store_due_now_ms() >= deadline) break;
    }
    // Zero bytes is reported as -1, so the caller treats it as a read error and quits.
    return got > 0 ? got : -1;
}

void msg_goon(STORE_CTRL* ctrl, STORE_WORKER* w) {
    // Reaching the range's end sets dlen to -1. That takes the same QUIT path as a failed read.
    if (bounded(w) && w->from >= w->off_begin + w->off_dlen) {
        w->dlen = -1;
    } else {
        if (w->buf_size <= 0 || w->data == nullptr)
            acl_msg_fatal("%s(%d): buf_size %d, data %s", __func__, __LINE__, w->buf_size,
                          w->data ? "not null" : "null");
        int64_t want = w->buf_size;
        // Caps the read so it never crosses the range end. Example: buf_size 65536, off_begin 0,
        // off_dlen 100000, from 65536 gives want = min(65536, 34464) = 34464.
        if (bounded(w)) want = std::min<int64_t>(want, w->off_begin + w->off_dlen - w->from);
        if (w->entry->fast)
            w->dlen = fill(ctrl, w, want);
        else
            w->dlen = ctrl->ops.worker_read(w, w->data, static_cast<int>(want));
    }
    // Only -1 ends the worker. Any other length, including 0, is reported as READY.
    if (w->dlen == -1) {
        acl_debug(ACL_DEBUG_STORE_WORKER, 2)(
            "%s: read error, id=%d, from=%lld, send QUIT MSG to ctrl", __func__, w->id,
            static_cast<long long>(w->from));
        send(ctrl, MSG_WORKER_QUIT, w);
        return;
    }
    store_worker_ready(ctrl, w);
}

}  // namespace

void store_worker_start(STORE_CTRL* ctrl, STORE_WORKER* worker, int first) {
    // `first` is the controller's: it set the field before queueing this job and
    // reads it while planning, so the worker never writes it back.
    if (!first && ctrl->ops.worker_start(worker) == -1) {
        // On a start failure that is not the first worker's, the thread runs the EOPEN handshake
        // and ends without reading.
        store_worker_eopen(ctrl, worker);
        return;
    }
    if (!worker->support_range) {
        // REST_OFF tells the controller that ranges are not supported. The first worker still goes
        // on, because its connection already starts at the beginning. Any other worker cannot
        // seek, so it ends.
        send(ctrl, MSG_WORKER_REST_OFF, worker);
        if (!first) {
            acl_debug(ACL_DEBUG_STORE_WORKER, 2)("%s(%d): server can't support range download",
                                                 __func__, __LINE__);
            store_worker_eopen(ctrl, worker);
            return;
        }
    }
    send(ctrl, MSG_WORKER_OPEN, worker);
    // A GOON is queued on the worker's own queue so the first loop pass reads the first buffer
    // without waiting for the controller.
    store_msg_queue_push(worker->queue, store_msg_ctrl(MSG_CTRL_GOON, worker));
    for (;;) {
        STORE_MSG* msg = store_msg_queue_pop(worker->queue);
        if (msg == nullptr) acl_msg_fatal("%s(%d): msg pop null", __func__, __LINE__);
        store_msg_check_ctx(msg, worker, __func__, __LINE__);
        int type = msg->type;
        store_msg_free(msg);
        switch (type) {
            case MSG_CTRL_GOON:
                msg_goon(ctrl, worker);
                break;
            case MSG_CTRL_STOP:
                // After QUIT the loop keeps popping. The thread ends only on BYE, so the
                // controller decides when the worker record may go.
                send(ctrl, MSG_WORKER_QUIT, worker);
                break;
            case MSG_CTRL_NEXT:
                // A new range gets a fresh chance to read, because fill() returns -1 at once while
                // read_failed is set.
                worker->read_failed = 0;
                if (ctrl->ops.worker_next(worker) == 0) {
                    msg_goon(ctrl, worker);
                } else {
                    acl_debug(ACL_DEBUG_STORE_WORKER, 2)("%s: id=%d, next range not open", __func__,
                                                         worker->id);
                    worker->dlen = -1;
                    send(ctrl, MSG_WORKER_QUIT, worker);
                }
                break;
            case MSG_CTRL_BYE:
                acl_debug(ACL_DEBUG_STORE_WORKER, 2)("%s: get BYE MSG from ctrl", __func__);
                return;
            default:
                acl_msg_error("%s(%d): msg_type(%d) invalid", __func__, __LINE__, type);
                break;
        }
    }
}
