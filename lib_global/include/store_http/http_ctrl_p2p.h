// http_ctrl_p2p: the HTTP controller's side of the P2P worker (p2p_worker.h):
// when a download gets one, which zone it fetches, its watchdog, and what the
// controller does with its messages. Everything here runs on the controller
// thread.
//
// Starting: before the controller handles an HTTP worker's MSG_WORKER_READY
// it may start a P2P worker for that download. None is started when P2P is
// off (`use_p2p`, `p2p_ok`), while the download's HTTP speed is below
// P2P_SPEED_MIN, once `p2p_status` is not P2P_STATUS_OK, while one runs, for
// a complete download, or within a second of the last start once
// P2P_STARTS_MAX have been made (a quiet second sets the count back to 0).
//
// Zones: a worker first continues the current zone (the last stretch of it
// not yet received from peers, http_ctrl_entry_position_tail); with the zone
// done, it takes a new one of P2P_ZONE_LEN bytes before the part of the tail
// already on disk (store_ctrl_entry_position_tail), so zones move from the
// end of the file towards its front. No zone left: P2P_STATUS_END.
//
// Stopping: a P2P worker stops once its whole zone has come (pieces arrive
// in any order: the last bytes of the zone may come before others). The
// watchdog (every P2P_WATCHDOG_SEC) stops a P2P worker whose
// download is complete or whose browser has left a download that stops with
// it; a chunk or a quit of an HTTP worker (or a chunk from peers) that
// completes the download stops it at once, so the finished file need not
// wait for the watchdog.
//
// Counting: chunks from peers are written to the file at once and recorded in
// the entry's P2P range set; they join the downloaded set (and so can be
// offered to the browser, which is served only the contiguous prefix) only
// zone by zone: when the P2P range that reaches the zone's end is complete up
// to it. P2P bytes and speeds are counted in the entry and the controller and
// reported in the download's statistics line.
#pragma once

#include <cstdint>

struct HTTP_CTRL_ENTRY;
struct STORE_CTRL;
struct STORE_CTRL_ENTRY;

#define P2P_SPEED_MIN 102400  // bytes per second of HTTP below which no P2P worker starts
#define P2P_ZONE_LEN 512000   // bytes asked of peers per zone
#define P2P_STARTS_MAX 10     // starts before the one-second rule applies
#define P2P_WATCHDOG_SEC 5    // period of the P2P watchdog
#define P2P_STARTS_QUIET_SEC 1

// The controller's worker hook: runs the P2P start test for an HTTP worker's
// MSG_WORKER_READY (and lets the generic table handle it), and handles the
// P2P worker's messages itself. Non-zero when the message was handled.
int http_ctrl_p2p_hook(int type, STORE_CTRL* ctrl, void* data);

// The controller's after-hook: an HTTP worker's chunk or quit may complete
// the download while its P2P worker still waits for peers; that worker is
// stopped then, so that the finished file is renamed, counted and shared
// without waiting up to P2P_WATCHDOG_SEC for the watchdog.
void http_ctrl_p2p_after(int type, STORE_CTRL_ENTRY* entry);

// The start test and start for the entry. 1 when a P2P worker was started.
int http_ctrl_p2p_start(HTTP_CTRL_ENTRY* entry);

// The rest of the current zone still to be received from peers: the last
// stretch of [p2p_off_begin, p2p_off_begin + p2p_off_dlen) the P2P range set
// does not cover. 1 with it in *from and *dlen, 0 when the zone is done (or
// there is none).
int http_ctrl_entry_position_tail(HTTP_CTRL_ENTRY* entry, int64_t* from, int64_t* dlen);
