// What the controller's handlers share; all of it runs on the controller thread.
// Only the files of this folder include it; extensions use store_ctrl.h.
#pragma once

#include <ctime>

#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_msg.h"

#define STORE_CTRL_MSG_QUIT 0  // owner STORE_MSG_OWNER_CTRL: the loop ends (tests)

// Sends a controller message of `type` about `data` into `queue`.
void store_ctrl_send(STORE_MSG_QUEUE* queue, int type, void* data);

// Offers the contiguous prefix to the client (a seeking client: the
// downloaded range holding its position); 1 when a message went.
int store_ctrl_offer(STORE_CTRL_ENTRY* entry, STORE_CLIENT* client);

// Starts a worker by planning; 1 when one was started.
int store_ctrl_start_worker(STORE_CTRL_ENTRY* entry);

// Fast schedule: starts a worker on every free slot of the entry at once
// (store_ctrl_fast.h); how many were started. A download with one connection
// or an unknown length starts as by planning.
int store_ctrl_fast_fill(STORE_CTRL_ENTRY* entry);

// Fast schedule: fills the entry's free slots `delay_ms` from now, by steady clock.
void store_ctrl_fast_fill_later(STORE_CTRL_ENTRY* entry, int64_t delay_ms);

// Marks the entry exhausted (and tells its waiting clients) when it is not
// complete, no HTTP worker is open and it may start no more.
void store_ctrl_check_exhausted(STORE_CTRL_ENTRY* entry);

// Queues the job of a counted worker.
void store_ctrl_queue_worker(STORE_CTRL* ctrl, STORE_WORKER* worker, int first);

// Schedules the worker-start callback for the entry in `delay` seconds.
void store_ctrl_schedule_start(STORE_CTRL_ENTRY* entry, time_t delay);

// Handlers of the two tables.
void store_ctrl_msg_client_open(STORE_CTRL* ctrl, STORE_CLIENT* client);
void store_ctrl_msg_client_ready(STORE_CTRL* ctrl, STORE_CLIENT* client);
void store_ctrl_msg_client_quit(STORE_CTRL* ctrl, STORE_CLIENT* client);
void store_ctrl_msg_worker_open(STORE_CTRL* ctrl, STORE_WORKER* worker);
void store_ctrl_msg_worker_ready(STORE_CTRL* ctrl, STORE_WORKER* worker);
void store_ctrl_msg_worker_quit(STORE_CTRL* ctrl, STORE_WORKER* worker);
void store_ctrl_msg_worker_eopen(STORE_CTRL* ctrl, STORE_WORKER* worker);
void store_ctrl_msg_worker_rest_off(STORE_CTRL* ctrl, STORE_WORKER* worker);
