// store_due: the fast schedule's delayed worker starts, by steady-clock
// deadline in milliseconds rather than on the whole-second timer list, so
// that when a start happens does not depend on where in a second the
// download began.
//
// Threads: the controller thread only.
#pragma once

#include <cstdint>

struct STORE_CTRL;
struct STORE_DUE;

// Runs once its deadline has passed, with the entry of `id` (null when the
// entry is gone).
typedef void (*STORE_DUE_FN)(STORE_CTRL* ctrl, const char* id);

STORE_DUE* store_due_new(void);
void store_due_free(STORE_DUE* due);

// Calls `fn` for `id` `delay_ms` from now. An id already waiting with the
// same `fn` keeps the deadline it has.
void store_due_add(STORE_DUE* due, const char* id, int64_t delay_ms, STORE_DUE_FN fn);

// Calls every callback whose deadline has passed, each once.
void store_due_run(STORE_DUE* due, STORE_CTRL* ctrl);

// Milliseconds until the next deadline (0 when one is due), -1 with none.
int64_t store_due_left_ms(STORE_DUE* due);

// The steady clock in milliseconds.
int64_t store_due_now_ms(void);
