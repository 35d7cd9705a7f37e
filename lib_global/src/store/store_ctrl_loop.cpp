// The controller loop and its dispatch by owner and type.
#include <atomic>

#include "acl_htable.h"
#include "acl_msg.h"
#include "acl_timer.h"
#include "acl_workq.h"
#include "store/store_due.h"
#include "store/store_msg_queue.h"
#include "store/store_timer.h"
#include "store/store_worker.h"
#include "store_ctrl_private.h"

namespace {

// One row of a dispatch table: client rows fill only `client` and worker rows only `worker`, so
// each table is searched only with its own owner's messages.
struct Handler {
    int type;
    void (*client)(STORE_CTRL*, STORE_CLIENT*);
    void (*worker)(STORE_CTRL*, STORE_WORKER*);
};

const Handler kClientTable[] = {
    {MSG_CLIENT_REQUEST, store_ctrl_msg_client_open, nullptr},
    {MSG_CLIENT_READY, store_ctrl_msg_client_ready, nullptr},
    {MSG_CLIENT_QUIT, store_ctrl_msg_client_quit, nullptr},
};

const Handler kWorkerTable[] = {
    {MSG_WORKER_OPEN, nullptr, store_ctrl_msg_worker_open},
    {MSG_WORKER_READY, nullptr, store_ctrl_msg_worker_ready},
    {MSG_WORKER_QUIT, nullptr, store_ctrl_msg_worker_quit},
    {MSG_WORKER_EOPEN, nullptr, store_ctrl_msg_worker_eopen},
    {MSG_WORKER_REST_OFF, nullptr, store_ctrl_msg_worker_rest_off},
};

// Runs each timer whose time has come and frees its item after its callback returns; the loop ends
// when acl_timer_popup returns null.
void run_due_timers(STORE_CTRL* ctrl) {
    while (auto* item = static_cast<STORE_TIMER_ITEM*>(acl_timer_popup(ctrl->timer))) {
        item->fn(item);
        store_timer_item_free(item);
    }
}

template <std::size_t N>
const Handler* find_handler(const Handler (&table)[N], int type) {
    for (const Handler& h : table)
        if (h.type == type) return &h;
    // The log names store_ctrl_wait, the loop that received the message.
    acl_msg_error("%s(%d): unknown msg type(%d)", "store_ctrl_wait", __LINE__, type);
    return nullptr;
}

void dispatch_client_msg(STORE_CTRL* ctrl, int type, STORE_CLIENT* client) {
    if (const Handler* h = find_handler(kClientTable, type)) h->client(ctrl, client);
}

// The worker's entry is pinned from the handler to the end of the after-hook,
// so that a quit that lets the entry go still leaves it to the hook.
void dispatch_worker_msg(STORE_CTRL* ctrl, int type, STORE_WORKER* worker) {
    // An unknown type leaves the entry alone: no pin and no after-hook.
    const Handler* h = find_handler(kWorkerTable, type);
    if (h == nullptr) return;
    STORE_CTRL_ENTRY* entry = worker->entry;
    entry->pinned = 1;
    h->worker(ctrl, worker);
    if (ctrl->worker_after_hook != nullptr) ctrl->worker_after_hook(type, entry);
    entry->pinned = 0;
    // A free that was asked for while the entry was pinned, during the handler or the hook, is
    // carried out only now.
    if (entry->free_asked) {
        entry->free_asked = 0;
        store_ctrl_try_free(entry);
    }
}

void ctrl_job(int, ACL_WORKER_ATTR* attr) {
    // The loop runs inside this work-queue job until a matching quit arrives, so it holds one
    // thread of ctrl->wq for that long.
    store_ctrl_wait(static_cast<STORE_CTRL*>(attr->job_arg));
}

}  // namespace

void store_ctrl_send(STORE_MSG_QUEUE* queue, int type, void* data) {
    store_msg_queue_push(queue, store_msg_ctrl(type, data));
}

STORE_CTRL_ENTRY* store_ctrl_find(STORE_CTRL* ctrl, const char* id) {
    return static_cast<STORE_CTRL_ENTRY*>(acl_htable_find(ctrl->table, id));
}

// Read through std::atomic_ref so a caller off the controller thread sees a whole int.
int store_ctrl_entries(STORE_CTRL* ctrl) { return std::atomic_ref<int>(ctrl->entries).load(); }

int store_ctrl_start(STORE_CTRL* ctrl) {
    return acl_workq_add(ctrl->wq, ctrl_job, 0, ctrl) == 0 ? 0 : -1;
}

// The data must be this ctrl, because the loop ends only on a quit whose data matches it, after
// the messages queued before it.
void store_ctrl_stop(STORE_CTRL* ctrl) {
    store_msg_queue_push(ctrl->queue, store_msg_ctrl(STORE_CTRL_MSG_QUIT, ctrl));
}

void store_ctrl_wait(STORE_CTRL* ctrl) {
    for (;;) {
        run_due_timers(ctrl);
        store_due_run(ctrl->due, ctrl);
        // left is in seconds and due_ms in milliseconds; the branches below treat a negative value
        // as no deadline on that side.
        time_t left = acl_timer_left(ctrl->timer);
        int64_t due_ms = store_due_left_ms(ctrl->due);
        STORE_MSG* msg;
        // Waits on whichever deadline comes first: due_ms=1500 with left=2 gives 1500 < 2000, so
        // the pop times out at the due work, and a null pop just loops to run it.
        if (due_ms >= 0 && (left < 0 || due_ms < static_cast<int64_t>(left) * 1000)) {
            msg = store_msg_queue_pop_ms(ctrl->queue, due_ms);
            if (msg == nullptr) continue;
        } else if (left < 0) {
            msg = store_msg_queue_pop(ctrl->queue);
            // With no deadline the pop blocks, so a null here is fatal.
            if (msg == nullptr) acl_msg_fatal("%s(%d): msg pop null", __func__, __LINE__);
        } else {
            msg = store_msg_queue_pop_timed(ctrl->queue, static_cast<int>(left));
            if (msg == nullptr) continue;
        }
        // The fields are copied out because the message is freed before any handler runs.
        int type = msg->type;
        int owner = msg->owner;
        void* data = msg->data;
        store_msg_free(msg);

        if (owner == STORE_MSG_OWNER_CLIENT) {
            // A hook that returns nonzero takes the message and the table handler is skipped; the
            // worker hook below works the same way.
            if (ctrl->client_hook == nullptr || ctrl->client_hook(type, ctrl, data) == 0)
                dispatch_client_msg(ctrl, type, static_cast<STORE_CLIENT*>(data));
        } else if (owner == STORE_MSG_OWNER_WORKER) {
            if (ctrl->worker_hook == nullptr || ctrl->worker_hook(type, ctrl, data) == 0)
                dispatch_worker_msg(ctrl, type, static_cast<STORE_WORKER*>(data));
        } else if (owner == STORE_MSG_OWNER_CTRL && type == STORE_CTRL_MSG_QUIT && data == ctrl) {
            return;
        } else {
            acl_msg_error("%s(%d): unknown msg owner(%d), type(%d)", __func__, __LINE__, owner,
                          type);
        }
    }
}
