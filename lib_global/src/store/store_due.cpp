/*
 * Keeps a short list of callbacks, each due at a steady-clock time in milliseconds. store_due_add
 * schedules one per id and function pair. store_due_left_ms tells how long until the earliest one
 * is due, so a caller can wait that long. store_due_run then takes out every due item and calls it
 * with the controller.
 */
#include "store/store_due.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

struct STORE_DUE {
    struct Item {
        int64_t at;
        std::string id;
        STORE_DUE_FN fn;
    };
    std::vector<Item> items;  // few: one per waiting download
};

int64_t store_due_now_ms(void) {
    using namespace std::chrono;
    // The steady clock does not move when the wall clock is set, so deadlines are not shifted by
    // clock changes.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

STORE_DUE* store_due_new(void) { return new STORE_DUE; }

void store_due_free(STORE_DUE* due) { delete due; }

void store_due_add(STORE_DUE* due, const char* id, int64_t delay_ms, STORE_DUE_FN fn) {
    // A second add with the same id and function is dropped, so the first deadline stands and is
    // not pushed back.
    for (const auto& item : due->items)
        if (item.id == id && item.fn == fn) return;
    due->items.push_back({store_due_now_ms() + std::max<int64_t>(delay_ms, 0), id, fn});
}

void store_due_run(STORE_DUE* due, STORE_CTRL* ctrl) {
    int64_t now = store_due_now_ms();
    std::vector<STORE_DUE::Item> ready;
    // Items not yet due stay in front in their old order, and due ones move to the back. Ready
    // items therefore run in the order they were added.
    auto it = std::stable_partition(due->items.begin(), due->items.end(),
                                    [now](const STORE_DUE::Item& i) { return i.at > now; });
    ready.assign(it, due->items.end());
    due->items.erase(it, due->items.end());
    // A callback may add again; it sees a list without the ones it runs.
    for (const auto& item : ready) item.fn(ctrl, item.id.c_str());
}

int64_t store_due_left_ms(STORE_DUE* due) {
    if (due->items.empty()) return -1;
    int64_t first = due->items.front().at;
    for (const auto& item : due->items) first = std::min(first, item.at);
    // An empty list gives -1. An overdue item gives 0. For example, an item due at 5000 with now
    // at 4200 gives 800.
    return std::max<int64_t>(first - store_due_now_ms(), 0);
}
