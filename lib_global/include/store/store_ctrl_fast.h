// store_ctrl_fast: the fast schedule's planner, chosen by `fast_schedule=1` in
// [store] of tarvoproxy.ini (STORE_CTRL::fast_schedule; entries copy it at
// creation). Without it every download follows the gradual schedule of
// store_ctrl_entry.h unchanged.
//
// With it a download with a known length and several connections:
// - opens every allowed connection at once, each on a piece of the largest
//   unplanned gaps split evenly; the browser's own connection (the first
//   worker) keeps its stretch, the first share of what follows its prefetch,
//   and is cut at its end (store_ctrl_fast_keep_stretch);
// - gives a worker that finished its range the next planned range
//   (MSG_CTRL_NEXT, on the same connection when the server keeps it alive);
// - near the end, when no gap is left, hands a free connection the range of
//   the slowest connection (a connection STORE_FAST_SLOW_RATIO times slower
//   than the others gives up all that is left of it) or, otherwise, half of
//   the largest range still running when each half is at least
//   STORE_FAST_SPLIT_MIN. The stall rule (store_ctrl_entry_worker_stalled)
//   holds as in the gradual schedule;
// - does not wait for a free connection to take over from one that has
//   brought far less than the others since it started: after every chunk the
//   controller asks store_ctrl_fast_judge, and a connection it names is
//   dropped and its rest given to a new one at once.
//
// Cuts: a worker's range may be cut while it reads; the cut (`cut`,
// `cut_end`) is applied when it next reports (store_ctrl_fast_apply_cut).
//
// Everything here runs on the controller thread and does no input or output
// except the debug log.
#pragma once

#include <cstdint>

#define STORE_FAST_SPLIT_MIN 1048576   // the smallest half of a range split near the end
#define STORE_FAST_PIECE_MIN 262144    // a gap is not split into pieces smaller than this
#define STORE_FAST_SLOW_RATIO 4        // slower than the others' median by this: slow
#define STORE_FAST_RATE_MS 1000        // a connection's rate counts after this long
#define STORE_FAST_RETRY_MS 3000       // a failed connection is replaced after this long
#define STORE_FAST_JUDGE_BYTES 524288  // the smallest sample a connection is judged on
#define STORE_FAST_TAKEOVER_MAX 4      // connections a download drops for being slow

struct STORE_CTRL_ENTRY;
struct STORE_WORKER;

struct STORE_FAST_RANGE {
    int64_t from;
    int64_t dlen;
};

// Where the range `w` still holds ends: its cut, else the end of its range
// (the content length for an unbounded one).
int64_t store_ctrl_fast_claim_end(const STORE_CTRL_ENTRY* entry, const STORE_WORKER* w);

// The browser's own connection reads its response to the end of the body.
// Before others are planned it is given its stretch: [first_dlen, first_dlen
// + (L - first_dlen) / worker_limit), and is cut there. Nothing for a first
// worker already cut or gone.
void store_ctrl_fast_keep_stretch(STORE_CTRL_ENTRY* entry);

// Ranges for up to `slots` new connections: the gaps that neither the
// downloaded set nor any open worker's claim covers, each connection given to
// the gap whose pieces would then be largest, and every gap split evenly among
// the connections it got (never into pieces below STORE_FAST_PIECE_MIN unless
// it is whole). Written to `out` in file order; returns how many (0 with no
// gap).
int store_ctrl_fast_plan(const STORE_CTRL_ENTRY* entry, int slots, STORE_FAST_RANGE* out);

// With no gap left: a range taken from a running worker for a free connection
// (`asking`, null for a new one), cutting the victim. 1 with the range, 0 when
// no range is worth taking.
int store_ctrl_fast_split(STORE_CTRL_ENTRY* entry, const STORE_WORKER* asking, int64_t* from,
                          int64_t* dlen);

// The next range of a worker whose range is done: the largest gap, else a
// split. 1 with the range, 0 for none.
int store_ctrl_fast_next(STORE_CTRL_ENTRY* entry, const STORE_WORKER* worker, int64_t* from,
                         int64_t* dlen);

// Applies a pending cut of the worker that just reported a chunk: its range
// ends at the cut, and the chunk's bytes past it are dropped (dlen may become
// 0). 1 when a cut was applied.
int store_ctrl_fast_apply_cut(STORE_WORKER* worker);

// Bytes per second the worker delivered since it was counted, -1 before
// STORE_FAST_RATE_MS.
int64_t store_ctrl_fast_rate(const STORE_WORKER* worker, int64_t now_ms);

// A running connection that is far behind the others, for a takeover now:
// not the browser's own, with some of its range left, and since it started
// it delivered less than 1/STORE_FAST_SLOW_RATIO of what the others would
// have brought in the same time. What they would have brought: their median
// rate since their first byte, over this one's age less the median time the
// others waited for their first byte; it must come to at least
// STORE_FAST_JUDGE_BYTES. Only others that delivered at least
// STORE_FAST_JUDGE_BYTES count, so neither a fresh connection nor a slow
// start of the whole download is judged, and a download whose every
// connection is slow judges none. Of several such, the one with the most
// left. The connection named is cut at its position, and what it had left,
// [*from, *from + *dlen), is the caller's to give to a new connection. Null
// with none, and once STORE_FAST_TAKEOVER_MAX were named for the entry (a
// replacement that is slow too is left to the cuts near the end). `now_ms`
// is the steady clock (store_due_now_ms).
STORE_WORKER* store_ctrl_fast_judge(STORE_CTRL_ENTRY* entry, int64_t now_ms, int64_t* from,
                                    int64_t* dlen);
