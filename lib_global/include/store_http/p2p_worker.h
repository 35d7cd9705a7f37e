// p2p_worker: the P2P download worker, which fetches one zone of a download
// from other users through the P2P session, and the resource registry that
// joins the session's data callback to the worker.
//
// Three kinds of thread meet here:
// - the session's threads call p2p_save_fn with each piece of a resource
//   (p2p_session.h: one call per piece, a call without data when no peer has
//   the resource, and at the end a call with size 0, or with begin -1). The
//   callback touches only the registry, under its mutex: it copies the piece
//   into the resource's FIFO and posts a message to the worker;
// - the P2P worker thread (p2p_worker_start, one work-queue job) pops pieces
//   under the same mutex and hands them to the controller one chunk at a time,
//   waiting for the controller's answer after each, like an HTTP worker;
// - the controller thread sees P2P data only as a worker's chunk
//   (http_ctrl_p2p.h), so the file and the entry stay single-threaded.
//
// Lock order: the session lock (held while the session calls p2p_save_fn),
// then the registry mutex. The worker never calls the session while it holds
// the registry mutex, and the callback never waits for the worker.
//
// The worker's conversation with the controller (numbers in store_msg.h):
//   worker -> ctrl  MSG_P2P_WORKER_READY (a chunk: data, from, dlen)
//   ctrl -> worker  MSG_P2P_CTRL_GOON (written; next) or MSG_P2P_CTRL_STOP
//   worker -> ctrl  MSG_P2P_WORKER_QUIT, answered by MSG_P2P_CTRL_BYE (the end)
//   worker -> ctrl  MSG_P2P_WORKER_EOPEN (the session refused the request),
//                   answered by MSG_P2P_CTRL_STOP, then the quit as above
//   worker -> ctrl  MSG_P2P_WORKER_NORC (no peer holds the resource)
// The callback posts to the worker MSG_P2P_WORKER_READY (a piece is queued),
// MSG_P2P_WORKER_QUIT (the transfer is over) and MSG_P2P_WORKER_NORC.
//
// Peers know a video only by its id (a CRC of the first bytes and the
// length), so a peer may hold another file under the same id. Before a zone
// counts, the worker compares a sample of it with the origin: at creation it
// draws P2P_SAMPLE_LEN bytes at a random offset inside the zone, keeps the
// peers' bytes of it as they pass, and once it has them all asks the origin
// for the same range (http_probe.h) before it hands on the next chunk. The
// outcome is in `check`, written before a chunk goes out, so the controller
// reads it with the chunk: the zone counts only once it is P2P_CHECK_MATCHED,
// and P2P_CHECK_DIFFERS drops the zone and ends P2P for the download
// (http_ctrl_p2p.h). A sample the origin cannot give counts as different.
//
// Ownership: the controller makes the worker (p2p_worker_create) and queues
// its job, which runs p2p_worker_start and then frees the worker. A piece's
// bytes are the registry's copy until the worker takes them as its chunk
// buffer; the worker frees each buffer when it takes the next or ends.
#pragma once

#include <cstdint>
#include <string>

#include "p2p_session.h"
#include "store/store_worker.h"

struct HTTP_HDR_REQ;
struct STORE_CTRL;
struct STORE_CTRL_ENTRY;
struct STORE_MSG_QUEUE;

#define P2P_RC_CAPACITY 10   // initial records of the registry
#define P2P_SAMPLE_LEN 4096  // bytes of a zone compared with the origin

#define P2P_CHECK_PENDING 0  // the sample has not all come yet
#define P2P_CHECK_MATCHED 1  // the origin's bytes equal the peers'
#define P2P_CHECK_DIFFERS 2  // they differ, or the origin gave no sample

struct P2P_WORKER {
    STORE_WORKER worker;     // first field; its range is the zone
    uint64_t rc;             // the resource id, from the entry's id text
    int stopping;            // the controller asked it to stop (controller thread)
    int quitting;            // it sent its quit (worker thread; read by the controller)
    int data_end;            // the session reported the end of the transfer, or no holder
    int busy;                // a chunk is out at the controller
    int chunks;              // chunks handed to the controller
    HTTP_HDR_REQ* tmpl_req;  // clone of the entry's request: the sample's origin (may be null)
    int64_t sample_from;     // the sample, [sample_from, sample_from + sample_len), in the zone
    int64_t sample_len;
    char* sample;                // the peers' bytes of it, as they pass
    unsigned char* sample_seen;  // per byte of it: come already
    int64_t sample_missing;      // bytes of it not come yet
    int check;                   // P2P_CHECK_*; worker thread, read with each chunk
    int64_t probe_bytes;         // body bytes the check fetched from the origin
};

// A piece of a resource as the session delivered it: a private copy.
struct RC_DATA {
    int64_t begin;
    int64_t size;
    char* buf;
};

// Makes the registry (once per process). 0. The session address and port are
// kept for the log only: the session itself is set up by the resource module.
int p2p_rc_init(const char* session_ip, int session_port);

// Registers a resource for `worker` with its zone and queue. Returns 0, or 1
// when the resource was registered already (the record is then left as it is:
// it belongs to a worker that has not ended yet).
int p2p_rc_add(uint64_t rc, P2P_WORKER* worker, STORE_MSG_QUEUE* queue);
// Forgets the resource of `worker`, with the pieces still queued. A record
// that another worker registered is left alone. 0, or -1 when not found.
int p2p_rc_del(uint64_t rc, P2P_WORKER* worker);
// Queues a copy of a piece. 0, or -1 for an unknown resource. A piece of size
// 0 ends the process (the callback never queues one).
int p2p_rc_data_push(uint64_t rc, const char* data, const P2P_DATA_DELIVERY* range);
// The oldest piece (the caller frees it with p2p_rc_data_free), or null: then
// `*found` tells whether the resource is still registered.
RC_DATA* p2p_rc_data_pop(uint64_t rc, int* found);
void p2p_rc_data_free(RC_DATA* d);
// Records in the registry now (tests).
int p2p_rc_count(void);

// The session's data-received handler: see the header comment. The bytes
// taken (the piece's size), 0 to stop the transfer, -1 for begin -1.
int64_t p2p_save_fn(const char* data, const P2P_DATA_DELIVERY* range);

// A worker for the zone [from, from + dlen) of the entry, P2P flag set, no
// buffer of its own.
P2P_WORKER* p2p_worker_create(STORE_CTRL_ENTRY* entry, int64_t from, int64_t dlen);
void p2p_worker_free(P2P_WORKER* worker);

// The worker thread's body (see the conversation above). 0 after the
// controller's MSG_P2P_CTRL_BYE; -1 when it could not start its request
// (it still ends with the controller's MSG_P2P_CTRL_BYE).
int p2p_worker_start(STORE_CTRL* ctrl, STORE_WORKER* worker);

// Clears any transfer of the resource still under way in the session and asks
// it for the worker's zone. 0, or -1 when the session refused.
int p2p_read_start(P2P_WORKER* worker);

// Controller thread: asks the worker to stop, once (nothing when it is
// stopping or quitting already).
void stop_p2p_worker(P2P_WORKER* worker);

// Test seam: the session calls the worker makes (Session_ClearRc and
// Session_GetRcData unless set). Null restores them; returns the previous.
struct P2P_WORKER_SESSION {
    void (*clear_rc)(uint64_t rid);
    int (*get_rc_data)(uint64_t rid, const P2P_DATA_REQUEST* req);
};
P2P_WORKER_SESSION p2p_worker_set_session(const P2P_WORKER_SESSION* session);

// Test seam: how the worker fetches its sample from the origin
// (http_probe_range unless set; the worker passes its `tmpl_req`, which may
// be null). Null restores it; returns the previous.
using P2P_ORIGIN_PROBE = int (*)(const HTTP_HDR_REQ* tmpl, int64_t from, int64_t len,
                                 std::string& out);
P2P_ORIGIN_PROBE p2p_worker_set_origin_probe(P2P_ORIGIN_PROBE probe);
