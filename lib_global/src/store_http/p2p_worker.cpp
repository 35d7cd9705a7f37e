// The P2P worker thread and its conversation with the controller.
#include "store_http/p2p_worker.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "acl_msg.h"
#include "http_hdr_req.h"
#include "platform/random.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_time.h"
#include "store_http/http_ctrl_entry.h"
#include "store_http/http_probe.h"

namespace {

#define p2p_worker_debug acl_debug(ACL_DEBUG_P2P_WORKER, 2)

// A timed pop lets the loop wake each second to log its state when nothing arrives.
constexpr int kPopWait = 1;  // seconds the worker waits for a message at a time

// These are the session calls used by p2p_read_start; p2p_worker_set_session swaps them.
P2P_WORKER_SESSION g_session{Session_ClearRc, Session_GetRcData};
// Without the entry's request there is no origin to ask: nothing is confirmed.
int probe_origin(const HTTP_HDR_REQ* tmpl, int64_t from, int64_t len, std::string& out) {
    // Cleared first, so the no-request path leaves out empty and check_sample adds nothing to
    // probe_bytes for it.
    out.clear();
    if (tmpl == nullptr) {
        acl_msg_error("%s(%d): no request to ask the origin with", __func__, __LINE__);
        return -1;
    }
    return http_probe_range(tmpl, from, len, out);
}

// Atomic, so p2p_worker_set_origin_probe can swap the function while workers load it in
// check_sample.
std::atomic<P2P_ORIGIN_PROBE> g_probe{probe_origin};

// `quitting` is written by the worker and read by the controller thread;
// `stopping` the other way round (the worker reads it for its debug line).
int load(int& field) { return std::atomic_ref<int>(field).load(); }
void store(int& field, int v) { std::atomic_ref<int>(field).store(v); }

// Goes to the controller's queue, with the worker as the message's context.
void send(STORE_CTRL* ctrl, int type, P2P_WORKER* w) {
    store_msg_queue_push(ctrl->queue, store_msg_worker(type, w));
}

// The exclusive end of the worker's zone: off_begin 1000 and off_dlen 500 give 1500.
int64_t zone_end(const P2P_WORKER* w) { return w->worker.off_begin + w->worker.off_dlen; }

// Sends QUIT at most once. After the flag is set, the main loop ignores everything but the
// controller's BYE.
void quit(STORE_CTRL* ctrl, P2P_WORKER* w) {
    if (load(w->quitting)) return;
    store(w->quitting, 1);
    send(ctrl, MSG_P2P_WORKER_QUIT, w);
}

// Pops the next message for this worker, which must be its own.
int pop(P2P_WORKER* w, int wait_sec) {
    // A positive wait_sec times out after that many seconds; otherwise the pop blocks.
    STORE_MSG* msg = wait_sec > 0 ? store_msg_queue_pop_timed(w->worker.queue, wait_sec)
                                  : store_msg_queue_pop(w->worker.queue);
    // Every caller reads 0 as a timeout.
    if (msg == nullptr) return 0;
    store_msg_check_ctx(msg, w, __func__, __LINE__);
    int type = msg->type;
    // Only the type is used, so the message is freed here.
    store_msg_free(msg);
    return type;
}

// Waits, dropping everything else, for the controller's `type`.
void wait_for(P2P_WORKER* w, int type) {
    // Blocks with no timeout. Messages of other types are lost, and it never returns if type never
    // comes.
    while (pop(w, 0) != type) {
    }
}

// Keeps the peers' bytes of the sample that the piece carries.
void take_sample(P2P_WORKER* w, const RC_DATA* d) {
    // The loop copies the overlap of the piece and the sample window. With sample_from 2000 and
    // sample_len 16, a piece at 1990 of 20 bytes gives b 2000 and e 2010, filling sample[0..9]
    // from buf[10..19]. A piece with no overlap gives b >= e and copies nothing.
    const int64_t b = std::max(d->begin, w->sample_from);
    const int64_t e = std::min(d->begin + d->size, w->sample_from + w->sample_len);
    for (int64_t off = b; off < e; off++) {
        const int64_t i = off - w->sample_from;
        w->sample[i] = d->buf[off - d->begin];
        // sample_seen makes each byte count once, so pieces delivered twice cannot bring
        // sample_missing below the number of unseen bytes.
        if (!w->sample_seen[i]) {
            w->sample_seen[i] = 1;
            w->sample_missing--;
        }
    }
}

// Once the whole sample has come, the origin's bytes of it decide.
void check_sample(P2P_WORKER* w) {
    // Runs once: after the first verdict, check is no longer pending.
    if (w->check != P2P_CHECK_PENDING || w->sample_missing > 0) return;
    std::string origin;
    // The probe runs on the worker thread, so the chunk that completes the sample waits for the
    // origin's answer.
    const int rc = g_probe.load()(w->tmpl_req, w->sample_from, w->sample_len, origin);
    w->probe_bytes += static_cast<int64_t>(origin.size());
    // A failed probe, a short answer or any differing byte all count as different. The verdict is
    // logged and stored, and the chunk goes to the controller either way.
    const bool same = rc == 0 && static_cast<int64_t>(origin.size()) == w->sample_len &&
                      std::memcmp(origin.data(), w->sample, origin.size()) == 0;
    w->check = same ? P2P_CHECK_MATCHED : P2P_CHECK_DIFFERS;
    if (same) {
        acl_msg_info(
            "%s(%d): rc=%llu, zone from=%lld, dlen=%lld: sample at %lld matches the origin",
            __func__, __LINE__, static_cast<unsigned long long>(w->rc),
            static_cast<long long>(w->worker.off_begin), static_cast<long long>(w->worker.off_dlen),
            static_cast<long long>(w->sample_from));
    } else {
        acl_msg_warn(
            "%s(%d): rc=%llu, zone from=%lld, dlen=%lld: peer bytes at %lld %s", __func__, __LINE__,
            static_cast<unsigned long long>(w->rc), static_cast<long long>(w->worker.off_begin),
            static_cast<long long>(w->worker.off_dlen), static_cast<long long>(w->sample_from),
            rc == 0 ? "differ from the origin's" : "not confirmed by the origin");
    }
}

// Hands the oldest queued piece to the controller as the next chunk. 1 when a
// chunk went out.
int send_ready_msg(STORE_CTRL* ctrl, P2P_WORKER* w) {
    // busy is set when a chunk goes out and cleared on the controller's GOON, so at most one chunk
    // is outstanding.
    if (w->busy) return 0;
    // Loops past invalid pieces, freeing each, until a good one goes out or the fifo is empty.
    for (;;) {
        int found = 0;
        RC_DATA* d = p2p_rc_data_pop(w->rc, &found);
        if (d == nullptr) {
            // found 0 means the record itself is gone, so nothing more can arrive.
            if (!found) {
                acl_msg_error("%s(%d): rc no exist now!", __func__, __LINE__);
                quit(ctrl, w);
            }
            return 0;
        }
        if (d->begin == -1) {
            acl_msg_error("%s(%d): rc_data->begin invalid", __func__, __LINE__);
        } else if (d->begin >= zone_end(w)) {
            acl_msg_error("%s(%d): overflow, rc_data->begin=%llu, p2p_off_end=%llu", __func__,
                          __LINE__, static_cast<unsigned long long>(d->begin),
                          static_cast<unsigned long long>(zone_end(w)));
        } else {
            take_sample(w, d);
            check_sample(w);
            // The previous chunk's buffer is freed only now, after GOON has cleared busy.
            std::free(w->worker.data);
            w->worker.data = d->buf;
            w->worker.from = d->begin;
            w->worker.dlen = d->size;
            // The buffer now belongs to worker.data; clearing d->buf keeps p2p_rc_data_free from
            // freeing it.
            d->buf = nullptr;
            p2p_rc_data_free(d);
            w->chunks++;
            w->busy = 1;
            send(ctrl, MSG_P2P_WORKER_READY, w);
            return 1;
        }
        p2p_rc_data_free(d);
    }
}

// The end, after the controller's bye: the last chunk's buffer goes, and the
// resource leaves the registry when this worker entered it.
void end_worker(P2P_WORKER* w, bool registered) {
    std::free(w->worker.data);
    w->worker.data = nullptr;
    // Without the registration, the record for this rc belongs to another worker, which p2p_rc_del
    // would refuse anyway.
    if (registered) p2p_rc_del(w->rc, w);
}

// Quits outside the loop: the quit, the controller's bye, the end.
void quit_and_end(STORE_CTRL* ctrl, P2P_WORKER* w, bool registered) {
    quit(ctrl, w);
    wait_for(w, MSG_P2P_CTRL_BYE);
    end_worker(w, registered);
}

}  // namespace

P2P_WORKER_SESSION p2p_worker_set_session(const P2P_WORKER_SESSION* session) {
    P2P_WORKER_SESSION old = g_session;
    // A null session restores the defaults. The old pair is returned so a caller can put it back.
    g_session =
        session != nullptr ? *session : P2P_WORKER_SESSION{Session_ClearRc, Session_GetRcData};
    return old;
}

P2P_WORKER* p2p_worker_create(STORE_CTRL_ENTRY* entry, int64_t from, int64_t dlen) {
    // The allocation is sized for a P2P_WORKER, and the casts here and in p2p_worker_start read
    // the store's worker as one.
    auto* w =
        reinterpret_cast<P2P_WORKER*>(store_worker_alloc(entry, from, dlen, 0, sizeof(P2P_WORKER)));
    w->worker.p2p = 1;
    w->worker.support_range = 1;
    // A non-numeric id parses as 0.
    w->rc = std::strtoull(entry->id, nullptr, 10);
    auto* he = reinterpret_cast<HTTP_CTRL_ENTRY*>(entry);
    // A copy, freed in p2p_worker_free. Without it, probe_origin reports -1 and the sample is
    // never confirmed.
    if (he->hdr_req != nullptr) w->tmpl_req = http_hdr_req_clone(he->hdr_req);
    // Drawn here, where the peers cannot know it, so a holder of another file
    // cannot answer just the sample right.
    w->sample_len = std::min<int64_t>(P2P_SAMPLE_LEN, dlen);
    // room counts the possible starts. A dlen of 1000 with a 16-byte sample gives 985, so
    // sample_from lies in [from, from + 984] and the window ends inside the zone.
    const uint64_t room = static_cast<uint64_t>(dlen - w->sample_len) + 1;
    w->sample_from = from + static_cast<int64_t>(platform::random_u32() % room);
    // At least one byte is asked for, so a zero-length zone still gets buffers.
    const std::size_t n = static_cast<std::size_t>(std::max<int64_t>(w->sample_len, 1));
    w->sample = static_cast<char*>(std::calloc(n, 1));
    w->sample_seen = static_cast<unsigned char*>(std::calloc(n, 1));
    if (w->sample == nullptr || w->sample_seen == nullptr)
        acl_msg_fatal("%s(%d): calloc for sample error", __func__, __LINE__);
    w->sample_missing = w->sample_len;
    w->check = P2P_CHECK_PENDING;
    return w;
}

void p2p_worker_free(P2P_WORKER* worker) {
    if (worker->tmpl_req != nullptr) http_hdr_req_free(worker->tmpl_req);
    std::free(worker->sample);
    std::free(worker->sample_seen);
    store_worker_free(&worker->worker);
}

// A null probe restores probe_origin; the previous probe is returned.
P2P_ORIGIN_PROBE p2p_worker_set_origin_probe(P2P_ORIGIN_PROBE probe) {
    return g_probe.exchange(probe != nullptr ? probe : probe_origin);
}

// Called from the controller thread. It only flags stopping and queues STOP on the worker's own
// queue, doing nothing once stopping or quitting is set; the worker answers by quitting.
void stop_p2p_worker(P2P_WORKER* w) {
    if (load(w->stopping) || load(w->quitting)) return;
    store(w->stopping, 1);
    p2p_worker_debug("%s(%d): stop now, dlen=%lld, begin=%lld, to=%lld", __func__, __LINE__,
                     static_cast<long long>(w->worker.off_dlen),
                     static_cast<long long>(w->worker.off_begin),
                     static_cast<long long>(zone_end(w)));
    store_msg_queue_push(w->worker.queue, store_msg_ctrl(MSG_P2P_CTRL_STOP, w));
}

int p2p_read_start(P2P_WORKER* w) {
    P2P_DATA_REQUEST req{w->rc, static_cast<uint64_t>(w->worker.off_begin),
                         static_cast<uint64_t>(w->worker.off_dlen)};
    p2p_worker_debug("%s(%d): call Session_GetRcData, rc=%llu, %s, from=%llu, dlen=%llu", __func__,
                     __LINE__, static_cast<unsigned long long>(w->rc), w->worker.entry->id,
                     static_cast<unsigned long long>(req.offset),
                     static_cast<unsigned long long>(req.length));
    // Any earlier request state for rc is cleared before the zone is asked for.
    g_session.clear_rc(w->rc);
    int ret = g_session.get_rc_data(w->rc, &req);
    if (ret < 0) {
        acl_msg_error("%s(%d): Session_GetRcData error, ret(%d)", __func__, __LINE__, ret);
        return -1;
    }
    return 0;
}

// The worker thread's body. The resource is registered before the request goes out, so p2p_save_fn
// finds the record for the first piece. Every path waits for the controller's BYE before
// returning.
int p2p_worker_start(STORE_CTRL* ctrl, STORE_WORKER* worker) {
    auto* w = reinterpret_cast<P2P_WORKER*>(worker);
    // A failed add means another worker holds this rc, so the quit goes out without touching the
    // registry.
    if (p2p_rc_add(w->rc, w, worker->queue) != 0) {
        quit_and_end(ctrl, w, false);
        return -1;
    }
    // After EOPEN, the worker waits for the controller's STOP before quitting.
    if (p2p_read_start(w) != 0) {
        send(ctrl, MSG_P2P_WORKER_EOPEN, w);
        wait_for(w, MSG_P2P_CTRL_STOP);
        quit_and_end(ctrl, w, true);
        return -1;
    }
    p2p_worker_debug("%s(%d): off_begin=%lld, off_dlen=%lld", __func__, __LINE__,
                     static_cast<long long>(worker->off_begin),
                     static_cast<long long>(worker->off_dlen));
    for (;;) {
        int type = pop(w, kPopWait);
        if (type == 0) {
            p2p_worker_debug("%s(%d): stoping=%d, busy=%d, quitting=%d", __func__, __LINE__,
                             load(w->stopping), w->busy, load(w->quitting));
            continue;
        }
        if (load(w->quitting) && type != MSG_P2P_CTRL_BYE) {
            p2p_worker_debug(
                "%s(%d): worker is quiting, ignore any msg except for MSG_P2P_CTRL_BYE from ctrl "
                "thread",
                __func__, __LINE__);
            continue;
        }
        switch (type) {
            case MSG_P2P_WORKER_READY:
                send_ready_msg(ctrl, w);
                break;
            // The controller took the chunk: hand on the next one, or quit if the transfer ended
            // and nothing is left.
            case MSG_P2P_CTRL_GOON:
                w->busy = 0;
                if (!send_ready_msg(ctrl, w) && w->data_end) quit(ctrl, w);
                break;
            case MSG_P2P_WORKER_QUIT:
                // The transfer is over: once nothing is left to hand on, quit.
                w->data_end = 1;
                // While busy, the quit comes from the GOON case once the fifo runs dry.
                if (!w->busy && !send_ready_msg(ctrl, w)) quit(ctrl, w);
                break;
            // Marks the end and tells the controller; quitting is left to a later STOP or GOON.
            case MSG_P2P_WORKER_NORC:
                w->data_end = 1;
                send(ctrl, MSG_P2P_WORKER_NORC, w);
                break;
            case MSG_P2P_CTRL_STOP:
                quit(ctrl, w);
                break;
            case MSG_P2P_CTRL_BYE:
                end_worker(w, true);
                p2p_worker_debug("%s: p2p worker quit now", __func__);
                return 0;
            default:
                acl_msg_error("%s(%d): msg_type(%d) invalid", __func__, __LINE__, type);
                break;
        }
    }
}
