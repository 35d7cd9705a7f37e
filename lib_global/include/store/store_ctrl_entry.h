// store_ctrl_entry: the controller's record of one resource being fetched into
// one cache file, and its range planner. The HTTP entry
// (store_http/http_ctrl_entry.h) extends it by embedding it as its first field.
//
// Everything here runs on the controller thread and does no input or output
// except the debug log (section ACL_DEBUG_STORE_ENTRY). One field is shared:
// `max_thread`, which an HTTP worker lowers to 1 from its own thread when the
// server refuses ranges (see its declaration).
//
// Lifetime. An entry lives from the first request for its id until it is
// freed by the controller's "try to free": only when no client is attached
// (`client_opens` 0) and no worker still holds it (`worker_holds` 0).
// `worker_holds` counts every worker made for the entry from its creation
// until the controller has answered its MSG_WORKER_QUIT with MSG_CTRL_BYE; a
// worker that failed to open or was told to stop has left the worker ring (and
// `worker_opens`) but still holds the entry, since it will still send its quit.
// While the loop handles a worker's message the entry is pinned: it is freed
// after the controller's after-hook, not inside the handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>

#include "store/store_client.h"
#include "store/store_ring.h"

#define STORE_OFF_INC_MIN 512000   // shortest chunk limit of a multi-connection download
#define STORE_OFF_INC_MAX 2097152  // longest base chunk
#define STORE_SINGLE_MAX 512000    // lengths up to this use one connection
#define STORE_SLOW_WORKER 25600    // per-worker speed (bytes/s) below which the stop test runs
#define STORE_STOP_REST 3          // seconds after start / after a stop without stop tests
#define STORE_RANGES_HINT 10       // size hint of the downloaded set
#define STORE_FAIL_MAX 20          // failed workers after which a download starts no more
#define STORE_FAIL_AFTER_SHORT 3   // failures in a row that end it once a body ended short
#define STORE_STALL_WINDOW 10      // seconds over which a worker's rate is measured
#define STORE_STALL_RATIO 10       // a worker this many times slower than the others is stalled

struct ACL_VSTREAM;
namespace platform {
class FileLock;
}
struct STORE_CTRL;
struct STORE_RANGE_SET;
struct STORE_WORKER;

struct STORE_CTRL_ENTRY {
    STORE_CTRL* ctrl;
    STORE_RANGE_SET* ranges;  // bytes on disk
    STORE_RING workers;       // open workers, in order of creation
    STORE_RING waiters;       // clients parked until more data is on disk
    int client_opens;         // attached clients
    int worker_opens;         // open HTTP workers (P2P workers are not counted)
    int complete;
    int next_worker_id;
    int64_t off_inc;          // base chunk size
    int64_t chunk_max;        // longest range the planner hands out ("min", "*pdlen")
    int64_t http_bytes;       // written by HTTP workers, prefetched bytes included
    int64_t http_bytes_last;  // at the last speed computation
    int64_t cur_speed;        // bytes per second
    int64_t avr_speed;
    time_t start_time;
    time_t stop_time;  // last worker stop by the planner
    time_t stat_time;  // last trailer save
    int sync_stop;
    char* id;
    char path[STORE_PATH_MAX];       // final path
    char part_path[STORE_PATH_MAX];  // working path (final path + ".part" while incomplete)
    ACL_VSTREAM* fp;                 // download stream on the working file
    platform::FileLock* part_lock;   // held on the working file (store_file_lock)
    // Connections the download may use. The one field written off the
    // controller thread: an HTTP worker whose server refuses ranges sets it to
    // 1 from its own thread, while the controller and the other workers read
    // it. Hence atomic; nothing else is ordered by it.
    std::atomic<int> max_thread;
    int worker_limit;        // HTTP workers that may be open at once
    int rest_count;          // rest slots taken from the limit by servers refusing ranges
    int created;             // HTTP workers created so far
    int growth;              // growth factor of the chunk limit
    int64_t content_length;  // -1 when unknown
    int64_t first_dlen;
    int can_save;
    int part_save;
    int worker_holds;  // workers not yet answered MSG_CTRL_BYE (see Lifetime)
    // Set while the loop handles a message of one of its workers: a free
    // asked for meanwhile (`free_asked`) waits until the after-hook is done.
    int pinned;
    int free_asked;
    char origin[STORE_ORIGIN_MAX];  // the first client's origin; its workers fetch from it
    // Failures: a non-first HTTP worker that quits having delivered no byte
    // (refused, empty or cut at once). `fail_streak` counts those since the
    // last byte any worker delivered.
    int fail_count;
    int fail_streak;
    int ended_short;  // a connection's body ended before the end of its range
    // Every way to the missing bytes has failed: clients are told to stop
    // after the contiguous prefix, as a direct fetch would have ended there.
    int exhausted;
    int fast;       // the fast schedule (store_ctrl_fast.h), from the controller at creation
    int takeovers;  // fast schedule: connections dropped for being far slower than the others
};

// A zeroed record of `size` bytes (ends the process with "%s(%d): size(%d) too
// small" below sizeof(STORE_CTRL_ENTRY)) initialised by store_ctrl_entry_init.
STORE_CTRL_ENTRY* store_ctrl_entry_alloc(STORE_CTRL* ctrl, STORE_CLIENT* client, std::size_t size);

// Initialises from the first client and enters the entry in the controller's
// table under its id. A content length of 0 ends the process ("%s(%d):
// content_length(%d) invalid"), as does a table refusing the id ("%s(%d):
// enter htable error").
void store_ctrl_entry_init(STORE_CTRL* ctrl, STORE_CTRL_ENTRY* entry, STORE_CLIENT* client);

// Frees the entry through the controller's ctrl_entry_free operation ("%s(%d):
// ctrl_entry_free null" without one).
void store_ctrl_entry_free(STORE_CTRL_ENTRY* entry);

// Frees the generic part's members (range set, id, download stream, the
// working file's lock); not the record. Called by every ctrl_entry_free operation.
void store_ctrl_entry_clean(STORE_CTRL_ENTRY* entry);

// Counts a new HTTP worker: tail of the ring, start time, worker_opens and
// created + 1, and one hold. For a worker made by worker_create (`planned`),
// when worker_opens is then below max_thread, the chunk limit is reset to
// off_inc (at least STORE_OFF_INC_MIN) and the growth factor to 1.
void store_ctrl_entry_count_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker, int planned);

// Counts a P2P worker: tail of the ring, start time and one hold only.
void store_ctrl_entry_count_p2p_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker);

// Takes the worker out of the ring; worker_opens - 1 unless P2P ("%s(%d):
// worker_opens(%d) < 0" ends the process). A worker already out of the ring is
// left as it is, so the open-failure handler and the later quit may both call it.
void store_ctrl_entry_detach_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker);

// The worker's quit has been answered: it no longer holds the entry.
void store_ctrl_entry_release_worker(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker);

// The next range for an HTTP worker: the first gap of the planned set (every
// open worker's claim plus the downloaded ranges), cut to the chunk limit.
// With an unknown length: from 0, dlen -1. The caller starts a worker only when
// *from is below the content length.
void store_ctrl_entry_position(STORE_CTRL_ENTRY* entry, int64_t* from, int64_t* dlen);

// The P2P worker's next zone at the file's tail, from the downloaded set
// alone (the planner's claims are not used), with F = first_dlen and L the
// content length; D = `want`, replaced by STORE_TAIL_MAX when 0 or less or
// STORE_TAIL_MAX or more:
// - nothing for an unknown length, or when the downloaded bytes reach L;
// - when the last downloaded range T ends at L (the tail is on disk): nothing
//   when T begins at F, else the D bytes before T, and when those would start
//   below F, [F, T.begin) or, when the range before T ends after F, from that
//   range's end;
// - otherwise the last D bytes, [L - D, L), and when those would start below
//   F, [F, L) or, when the range before the last ends after F, the gap
//   between those two ranges;
// - a zone never starts inside downloaded bytes: its start moves to their end.
// 1 with the zone in *from and *dlen, 0 for none, -1 when the set is empty or
// its last range passes L (logged).
#define STORE_TAIL_MAX 5242880
int store_ctrl_entry_position_tail(STORE_CTRL_ENTRY* entry, int64_t want, int64_t* from,
                                   int64_t* dlen);

// Chunk size from the measured speed, when a worker is open, the speed is not
// 0 and the first downloaded range reaches STORE_FIRST_CLAIM bytes.
void store_ctrl_entry_chunk_from_speed(STORE_CTRL_ENTRY* entry);

// Chunk size after a resume, from the bytes still missing.
void store_ctrl_entry_upstat(STORE_CTRL_ENTRY* entry);

// 1 when the worker (asked after each chunk of a savable download) runs so far
// ahead of the contiguous prefix that it should stop; its range is then cut at
// its position. Else 0.
int store_ctrl_entry_worker_if_stop(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker);

// The range for a worker at `from`, for a client waiting there (a browser's
// seek): [from, the next downloaded byte or the next open HTTP worker's
// start). 1 with its length in *dlen; 0 when no worker is needed there: the
// bytes at `from` are on disk, an open worker's range holds `from` and its
// position is at most STORE_SEEK_NEAR bytes before it, or the download is
// complete, exhausted, of one connection or of unknown length, or `from` is
// outside it.
#define STORE_SEEK_NEAR 262144
int store_ctrl_entry_position_at(STORE_CTRL_ENTRY* entry, int64_t from, int64_t* dlen);

// Starts an HTTP worker for store_ctrl_entry_position_at now, past the
// connection limit; 1 when one was started. The other workers go on as
// planned; the worker whose range led up to `from` stops when it meets the
// new worker's bytes.
int store_ctrl_start_worker_at(STORE_CTRL_ENTRY* entry, int64_t from);

// Whether the download may start no more HTTP workers: STORE_FAIL_MAX
// failures, or STORE_FAIL_AFTER_SHORT in a row once a connection's body ended
// before the end of its range.
int store_ctrl_entry_out_of_tries(const STORE_CTRL_ENTRY* entry);

// Rate check after each chunk: closes the worker's rate window every
// STORE_STALL_WINDOW seconds. 1 when the browser waits on this worker (the
// contiguous prefix ends at its position, a client is attached, the download
// has several connections) and its window's rate is below 1/STORE_STALL_RATIO
// of the median of the other open workers' rates (of the download's average
// speed when it is alone); its range is then cut at its position, so that the
// rest goes back to the planner. Else 0.
int store_ctrl_entry_worker_stalled(STORE_CTRL_ENTRY* entry, STORE_WORKER* worker);

// Speeds: when at least one second has passed since the controller's last
// computation, the controller's total speed and this entry's current and
// average speeds. 1 when computed, else 0.
int store_ctrl_entry_speed(STORE_CTRL_ENTRY* entry);

// Bytes recorded as downloaded, and the first downloaded range's end (-1
// without one).
int64_t store_ctrl_entry_downloaded(const STORE_CTRL_ENTRY* entry);
int64_t store_ctrl_entry_prefix_end(const STORE_CTRL_ENTRY* entry);

// Whether the downloaded set covers a known positive content length.
int store_ctrl_entry_covered(const STORE_CTRL_ENTRY* entry);
