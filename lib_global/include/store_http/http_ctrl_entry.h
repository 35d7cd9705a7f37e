// http_ctrl_entry: the HTTP download entry. Besides the generic entry it keeps
// clones of the first client's request and response headers, from which every
// later worker builds its own request, and the first client's page title.
// Made and freed only by the controller's operations (http_ctrl.h).
#pragma once

#include <cstdint>
#include <ctime>

#include "store/store_ctrl_entry.h"

#define HTTP_CAPTION_MAX 256  // page title, NUL included

struct HTTP_HDR_REQ;
struct HTTP_HDR_RES;
struct STORE_RANGE_SET;

struct P2P_WORKER;

// p2p_status values: any but P2P_STATUS_OK keeps further P2P workers from
// starting for the entry.
#define P2P_STATUS_OK 0
#define P2P_STATUS_ERROR 2    // the session refused a request
#define P2P_STATUS_END 3      // no zone left for peers
#define P2P_STATUS_NORC 4     // no peer holds the resource
#define P2P_STATUS_REFUSED 5  // peers' bytes were not the origin's (or could not be checked)

struct HTTP_CTRL_ENTRY {
    STORE_CTRL_ENTRY entry;       // first field
    STORE_RANGE_SET* p2p_ranges;  // ranges of this and earlier zones received from peers
    int p2p_status;
    // The P2P worker (see http_ctrl_p2p.h): its zone [p2p_off_begin,
    // p2p_off_begin + p2p_off_dlen) and the worker (null when none).
    int64_t p2p_off_begin;
    int64_t p2p_off_dlen;
    P2P_WORKER* p2p_worker;
    int64_t p2p_bytes;       // received from peers
    int64_t p2p_bytes_last;  // at the last P2P speed computation
    int64_t p2p_cur_speed;   // bytes per second
    int64_t p2p_avr_speed;   // since the first P2P start
    time_t p2p_first_start;
    time_t p2p_last_start;
    int p2p_starts;         // P2P workers started (back to 0 after a quiet second)
    HTTP_HDR_REQ* hdr_req;  // template, owned
    HTTP_HDR_RES* hdr_res;  // template, owned
    char caption[HTTP_CAPTION_MAX];

    // Whether a P2P worker runs for the entry. A worker whose request failed
    // leaves p2p_worker before it quits, but its p2p_status keeps another
    // from starting meanwhile.
    bool p2p_busy() const { return p2p_worker != nullptr; }
};

// The controller's ctrl_entry_new and ctrl_entry_free operations. The client
// must be an HTTP_CLIENT.
STORE_CTRL_ENTRY* http_ctrl_entry_new(STORE_CTRL* ctrl, STORE_CLIENT* client);
void http_ctrl_entry_free(STORE_CTRL_ENTRY* entry);
