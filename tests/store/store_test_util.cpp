/*
 * Builds store objects for tests without a running controller. TestCtrl installs entry operations
 * that allocate and free plain entries and count completions in static fields shared by every
 * instance. make_client and make_entry build a client or an entry in one call. The drop helpers
 * take entries out of the controller's table before freeing them. LogCapture sends the process log
 * to a file while it lives and reads it back.
 */
#include "store_test_util.h"

#include <cstdlib>

#include "acl_htable.h"
#include "store/store_worker.h"

namespace store_test {

namespace {

// Installed as the controller's ctrl_entry_free: the entry's contents are cleaned first, then its
// block is released.
void free_plain_entry(STORE_CTRL_ENTRY* entry) {
    store_ctrl_entry_clean(entry);
    std::free(entry);
}

STORE_CTRL_ENTRY* new_plain_entry(STORE_CTRL* ctrl, STORE_CLIENT* client) {
    return store_ctrl_entry_alloc(ctrl, client, sizeof(STORE_CTRL_ENTRY));
}

// Installed as on_complete: each call bumps the shared counter and returns whatever the test put
// in complete_answer.
int count_completion(STORE_CTRL_ENTRY*) {
    TestCtrl::completions++;
    return TestCtrl::complete_answer;
}

}  // namespace

TestCtrl::TestCtrl() {
    ctrl = store_ctrl_alloc(nullptr, sizeof(STORE_CTRL));
    ctrl->ops.ctrl_entry_new = new_plain_entry;
    ctrl->ops.ctrl_entry_free = free_plain_entry;
    ctrl->ops.on_complete = count_completion;
    // The counters are static, so each new TestCtrl resets them; a test sees only its own
    // completions.
    completions = 0;
    complete_answer = 0;
}

TestCtrl::~TestCtrl() { store_ctrl_free(ctrl); }

STORE_CLIENT* make_client(STORE_CTRL* ctrl, const std::string& id, const std::string& path,
                          int max_thread, int64_t content_length, const std::string& data,
                          int can_save, int part_save) {
    STORE_CLIENT* c = store_client_alloc(
        &ctrl->pool, id.c_str(), path.c_str(), max_thread, content_length, data.data(),
        static_cast<int64_t>(data.size()), nullptr, sizeof(STORE_CLIENT));
    c->can_save = can_save;
    c->part_save = part_save;
    c->sync_stop = 1;
    return c;
}

STORE_CTRL_ENTRY* make_entry(STORE_CTRL* ctrl, const std::string& id, const std::string& path,
                             int max_thread, int64_t content_length, const std::string& data,
                             int can_save, int part_save) {
    STORE_CLIENT* c =
        make_client(ctrl, id, path, max_thread, content_length, data, can_save, part_save);
    // The entry is made before the client is freed.
    STORE_CTRL_ENTRY* e = store_ctrl_entry_alloc(ctrl, c, sizeof(STORE_CTRL_ENTRY));
    store_client_free(c);
    return e;
}

void drop_entry(STORE_CTRL_ENTRY* entry) {
    // The table is cleared by id first; a null free function leaves the entry itself to
    // store_ctrl_entry_free.
    acl_htable_delete(entry->ctrl->table, entry->id, nullptr);
    store_ctrl_entry_free(entry);
}

LogCapture::LogCapture(const std::string& path) : path_(path) { acl_msg_open(path.c_str(), "log"); }

LogCapture::~LogCapture() { acl_msg_close(); }

std::string LogCapture::text() const { return tarvo_test::read_file(path_); }

int LogCapture::count(const std::string& needle) const {
    std::string t = text();
    int n = 0;
    // Each search restarts one byte past the last match, so overlapping matches count: "aa" in
    // "aaa" gives 2.
    for (auto at = t.find(needle); at != std::string::npos; at = t.find(needle, at + 1)) n++;
    return n;
}

void drop_entry_with_workers(STORE_CTRL_ENTRY* entry, std::vector<STORE_WORKER*>& workers) {
    for (STORE_WORKER* w : workers) {
        // Each worker is detached from the entry before it is freed.
        store_ctrl_entry_detach_worker(entry, w);
        store_worker_free(w);
    }
    // Emptied so the caller's list holds no freed pointers.
    workers.clear();
    drop_entry(entry);
}

}  // namespace store_test
