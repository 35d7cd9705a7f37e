// The controller loop driven message by message, with the test playing the
// client and the worker threads. The test never touches an entry itself:
// what it sets up or reads inside one runs on the controller thread.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <vector>

#include "acl_timer.h"
#include "acl_workq.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_range.h"
#include "store/store_worker.h"
#include "store_test_util.h"

using namespace store_test;
using tarvo_test::TempDir;
using tarvo_test::write_file;

namespace {

// Test seam: a client message of this type carries a step of the test, which
// the controller's client hook runs on the loop's thread.
constexpr int kRunOnLoop = 0x7e57;

int run_on_loop(int type, STORE_CTRL*, void* data) {
    if (type != kRunOnLoop) return 0;
    (*static_cast<std::function<void()>*>(data))();
    return 1;
}

// What the after-hook saw: the message's type, and whether the worker's
// entry was still in the table then.
struct AfterCall {
    int type;
    bool entry_in_table;
};

struct CtrlLoop : ::testing::Test {
    TempDir dir;
    ACL_WORKQ* wq = acl_workq_create(4, 60, 0, 0);
    TestCtrl t;
    std::unique_ptr<LogCapture> log;
    static inline std::mutex after_mu;
    static inline std::vector<AfterCall> after_calls;

    static void record_after(int type, STORE_CTRL_ENTRY* entry) {
        bool found = store_ctrl_find(entry->ctrl, entry->id) == entry;
        std::lock_guard<std::mutex> lock(after_mu);
        after_calls.push_back({type, found});
    }
    static std::vector<AfterCall> after_seen() {
        std::lock_guard<std::mutex> lock(after_mu);
        return after_calls;
    }

    static void clear_after() {
        std::lock_guard<std::mutex> lock(after_mu);
        after_calls.clear();
    }

    void SetUp() override {
        clear_after();
        log = std::make_unique<LogCapture>(dir.file("ctrl.log"));
        t.ctrl->wq = wq;
        t.ctrl->client_hook = run_on_loop;
        t.ctrl->worker_after_hook = record_after;
        ASSERT_EQ(store_ctrl_start(t.ctrl), 0);
    }
    void TearDown() override {
        store_ctrl_stop(t.ctrl);
        acl_workq_destroy(wq);
    }
    void send(int owner, int type, void* data) {
        store_msg_queue_push(t.ctrl->queue,
                             store_msg_new(owner, type, data, nullptr, sizeof(STORE_MSG)));
    }
    int answer(STORE_MSG_QUEUE* q, int sec = 30) {
        STORE_MSG* m = store_msg_queue_pop_timed(q, sec);
        if (m == nullptr) return -1;
        int type = m->type;
        store_msg_free(m);
        return type;
    }
    // Runs `fn` on the controller thread and returns when it has run, so
    // every message sent before has been handled completely.
    void on_loop(const std::function<void()>& fn) {
        std::promise<void> done;
        std::function<void()> step = [&] {
            fn();
            done.set_value();
        };
        send(STORE_MSG_OWNER_CLIENT, kRunOnLoop, &step);
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    }
};

// The states a row starts from, each reached by the messages of the one
// before it, on a resource whose cache file is finished (1000 bytes): no
// worker of its own ever starts, so only the test's worker talks.
enum class State {
    NoEntry,
    ClientOnFinishedFile,  // a client has opened the entry
    ClientAndWorker,       // ... and a worker has been counted on it
    WorkerAlone,           // ... and the client has quit: the worker holds it
    WorkerFailedToOpen,    // ... and the worker reported its open failed
};

const char* state_name(State s) {
    static const char* const names[] = {"no entry", "client on a finished file",
                                        "client and worker", "worker alone",
                                        "worker that failed to open"};
    return names[static_cast<int>(s)];
}

constexpr int kNoAnswer = -1;
constexpr int kNotCalled = -1;

struct Exchange {
    State state;
    int owner;  // who sends the message; its answer goes back to that party
    int type;
    int answer;   // kNoAnswer: none comes
    int entries;  // entries in the table once the message is handled
    // The after-hook's call for this message: the type it saw (kNotCalled
    // when it was not called), with the entry still found in the table
    // although a quit may have let it go.
    int after;
    const char* log;     // a line the message leaves, or null
    const char* no_log;  // a line it must not leave, or null
    int64_t avail = -1;  // the client's offer after the answer, when not -1
};

struct Party {
    STORE_CLIENT* client = nullptr;
    STORE_WORKER* worker = nullptr;
    bool client_in = false;  // attached to the entry
    bool worker_in = false;  // holds the entry
};

}  // namespace

// (state, owner, message) -> answer and entry count.
TEST_F(CtrlLoop, MessageExchangeByStateAndOwner) {
    constexpr int C = STORE_MSG_OWNER_CLIENT, W = STORE_MSG_OWNER_WORKER;
    const Exchange table[] = {
        // A quit for an unknown entry is logged and still answered; an
        // unknown type is logged, unanswered, and the loop goes on.
        {State::NoEntry, C, MSG_CLIENT_QUIT, MSG_CTRL_BYE, 0, kNotCalled, "url(7) not found",
         nullptr},
        {State::NoEntry, C, 99, kNoAnswer, 0, kNotCalled, "unknown msg type(99)", nullptr},
        {State::NoEntry, C, MSG_CLIENT_REQUEST, MSG_CTRL_OPEN_OK, 1, kNotCalled, nullptr, nullptr},
        // A finished file is offered whole at once.
        {State::ClientOnFinishedFile, C, MSG_CLIENT_READY, MSG_CTRL_DATA_READY, 1, kNotCalled,
         nullptr, nullptr, 1000},
        {State::ClientOnFinishedFile, C, MSG_CLIENT_QUIT, MSG_CTRL_BYE, 0, kNotCalled, nullptr,
         nullptr},
        {State::ClientAndWorker, C, MSG_CLIENT_READY, MSG_CTRL_DATA_READY, 1, kNotCalled, nullptr,
         nullptr, 1000},
        // A worker, even one that failed to open and left the worker ring,
        // holds the entry until its quit is answered: the entry outlives the
        // client, and goes with the worker's quit.
        {State::ClientAndWorker, C, MSG_CLIENT_QUIT, MSG_CTRL_BYE, 1, kNotCalled, nullptr, nullptr},
        {State::WorkerAlone, W, MSG_WORKER_EOPEN, MSG_CTRL_STOP, 1, MSG_WORKER_EOPEN, nullptr,
         nullptr},
        {State::WorkerAlone, W, MSG_WORKER_QUIT, MSG_CTRL_BYE, 0, MSG_WORKER_QUIT, nullptr,
         "worker_opens("},
        {State::WorkerAlone, W, 99, kNoAnswer, 1, kNotCalled, "unknown msg type(99)", nullptr},
        {State::WorkerFailedToOpen, W, MSG_WORKER_QUIT, MSG_CTRL_BYE, 0, MSG_WORKER_QUIT, nullptr,
         "worker_opens("},
    };
    const std::string path = dir.file("7.flv");
    write_file(path, std::string(1000, 'v'));
    int row = 0;
    for (const Exchange& x : table) {
        SCOPED_TRACE(::testing::Message() << "row " << row++ << ": " << state_name(x.state)
                                          << ", owner " << x.owner << ", type " << x.type);
        clear_after();
        const std::string before = log->text();
        Party p;
        p.client = make_client(t.ctrl, "7", path, 5, 1000);
        auto reach = [&](State want) {
            if (want >= State::ClientOnFinishedFile) {
                send(C, MSG_CLIENT_REQUEST, p.client);
                ASSERT_EQ(answer(p.client->queue), MSG_CTRL_OPEN_OK);
                p.client_in = true;
            }
            if (want >= State::ClientAndWorker) {
                on_loop([&] {
                    p.worker =
                        store_worker_alloc(p.client->entry, 0, 1000, 0, sizeof(STORE_WORKER));
                    store_ctrl_entry_count_worker(p.client->entry, p.worker, 1);
                });
                p.worker_in = true;
            }
            if (want >= State::WorkerAlone) {
                send(C, MSG_CLIENT_QUIT, p.client);
                ASSERT_EQ(answer(p.client->queue), MSG_CTRL_BYE);
                p.client_in = false;
            }
            if (want >= State::WorkerFailedToOpen) {
                send(W, MSG_WORKER_EOPEN, p.worker);
                ASSERT_EQ(answer(p.worker->queue), MSG_CTRL_STOP);
            }
        };
        reach(x.state);
        if (::testing::Test::HasFatalFailure()) return;
        // An answer goes before the after-hook runs: wait for the loop to be
        // done with the last message of the set-up.
        on_loop([] {});
        clear_after();

        void* data = x.owner == C ? static_cast<void*>(p.client) : static_cast<void*>(p.worker);
        STORE_MSG_QUEUE* back = x.owner == C ? p.client->queue : p.worker->queue;
        send(x.owner, x.type, data);
        on_loop([] {});
        EXPECT_EQ(answer(back, x.answer == kNoAnswer ? 0 : 30), x.answer);
        EXPECT_EQ(store_ctrl_entries(t.ctrl), x.entries);
        if (x.avail >= 0) {
            EXPECT_EQ(p.client->avail, x.avail);
        }
        const std::vector<AfterCall> seen = after_seen();
        if (x.after == kNotCalled) {
            EXPECT_TRUE(seen.empty());
        } else {
            EXPECT_EQ(seen.size(), 1u);
            if (!seen.empty()) {
                EXPECT_EQ(seen[0].type, x.after);
                EXPECT_TRUE(seen[0].entry_in_table);
            }
        }
        const std::string text = log->text().substr(before.size());
        if (x.log != nullptr) {
            EXPECT_NE(text.find(x.log), std::string::npos) << text;
        }
        if (x.no_log != nullptr) {
            EXPECT_EQ(text.find(x.no_log), std::string::npos) << text;
        }

        // Back to no entry, by the parties' own quits.
        if (x.type == MSG_CLIENT_REQUEST && x.answer == MSG_CTRL_OPEN_OK) p.client_in = true;
        if (x.type == MSG_CLIENT_QUIT && x.answer == MSG_CTRL_BYE) p.client_in = false;
        if (x.type == MSG_WORKER_QUIT && x.answer == MSG_CTRL_BYE) p.worker_in = false;
        if (p.client_in) {
            send(C, MSG_CLIENT_QUIT, p.client);
            EXPECT_EQ(answer(p.client->queue), MSG_CTRL_BYE);
        }
        if (p.worker_in) {
            send(W, MSG_WORKER_QUIT, p.worker);
            EXPECT_EQ(answer(p.worker->queue), MSG_CTRL_BYE);
        }
        on_loop([] {});
        EXPECT_EQ(store_ctrl_entries(t.ctrl), 0);
        if (p.worker != nullptr) store_worker_free(p.worker);
        store_client_free(p.client);
    }
}

namespace {

// Workers of a server that refuses every connection, counted.
struct RefusingWorkers {
    static inline std::atomic<int> created{0};
    static inline std::atomic<int> freed{0};
    static STORE_WORKER* create(STORE_CTRL_ENTRY* e, int64_t from, int64_t dlen) {
        created++;
        return store_worker_alloc(e, from, dlen, 0, sizeof(STORE_WORKER));
    }
    static void free(STORE_WORKER* w) {
        store_worker_free(w);
        freed++;
    }
    static int start(STORE_WORKER*) { return -1; }
    static void install(STORE_CTRL* ctrl) {
        created = 0;
        freed = 0;
        ctrl->ops.worker_create = create;
        ctrl->ops.worker_free = free;
        ctrl->ops.worker_start = start;
    }
};

// The timers' clock stands still: only a timer due at once ever runs.
struct FrozenTimerClock {
    FrozenTimerClock() {
        old = acl_timer_set_clock([] { return static_cast<time_t>(5000); });
    }
    ~FrozenTimerClock() { acl_timer_set_clock(old); }
    ACL_TIMER_CLOCK_FN old;
};

// A quit whose count of created workers is a multiple of the worker limit
// schedules its replacement after 3 x 0 seconds: it starts at once.
TEST_F(CtrlLoop, QuitWithCreatedAMultipleOfTheLimitReplacesTheWorkerAtOnce) {
    FrozenTimerClock frozen;
    RefusingWorkers::install(t.ctrl);
    constexpr int64_t kLen = 3 << 20;
    constexpr int kMax = 3;
    // The first range already reaches max_thread x 524288 bytes.
    const std::string prefix = tarvo_test::pattern_bytes(kMax * STORE_FIRST_CLAIM, 4);
    STORE_CLIENT* c = make_client(t.ctrl, "33", dir.file("33.flv"), kMax, kLen, prefix);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, c);
    ASSERT_EQ(answer(c->queue), MSG_CTRL_OPEN_OK);
    // The worker planned at the open is refused and gone; its replacement
    // waits on the standing clock.
    ASSERT_TRUE(tarvo_test::wait_until([] { return RefusingWorkers::freed == 1; }));
    // Two more behind the prefix: three created, two open.
    const int64_t at = static_cast<int64_t>(prefix.size());
    STORE_WORKER* w1 = nullptr;
    STORE_WORKER* w2 = nullptr;
    int created = 0, limit = 0;
    on_loop([&] {
        STORE_CTRL_ENTRY* e = c->entry;
        created = e->created;
        limit = e->worker_limit;
        w1 = store_worker_alloc(e, at, 100000, 0, sizeof(STORE_WORKER));
        w2 = store_worker_alloc(e, at + 100000, 100000, 0, sizeof(STORE_WORKER));
        store_ctrl_entry_count_worker(e, w1, 1);
        store_ctrl_entry_count_worker(e, w2, 1);
    });
    ASSERT_EQ(created, 1);
    ASSERT_EQ(limit, kMax);
    // It delivered bytes: a worker that quits with none waits as a refused one.
    w1->got = 100000;
    send(STORE_MSG_OWNER_WORKER, MSG_WORKER_QUIT, w1);
    EXPECT_EQ(answer(w1->queue), MSG_CTRL_BYE);
    EXPECT_TRUE(tarvo_test::wait_until([] { return RefusingWorkers::created == 2; },
                                       std::chrono::seconds(10)))
        << "the replacement waited for the clock";

    send(STORE_MSG_OWNER_WORKER, MSG_WORKER_QUIT, w2);
    EXPECT_EQ(answer(w2->queue), MSG_CTRL_BYE);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
    EXPECT_EQ(answer(c->queue), MSG_CTRL_BYE);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(t.ctrl) == 0; }));
    EXPECT_TRUE(
        tarvo_test::wait_until([] { return RefusingWorkers::freed == RefusingWorkers::created; }));
    store_worker_free(w1);
    store_worker_free(w2);
    store_client_free(c);
}

}  // namespace

namespace {

// Workers of a seek, recorded; their server refuses them.
struct SeekWorkers {
    static inline std::atomic<int> created{0};
    static inline std::atomic<int64_t> from{-1};
    static inline std::atomic<int64_t> dlen{-1};
    static STORE_WORKER* create(STORE_CTRL_ENTRY* e, int64_t f, int64_t d) {
        created++;
        from = f;
        dlen = d;
        return store_worker_alloc(e, f, d, 0, sizeof(STORE_WORKER));
    }
};

// A seeking client is offered the downloaded range it stands in, and a
// worker starts where it waits on missing bytes; a client that began at the
// start is offered the contiguous prefix only, as always.
TEST_F(CtrlLoop, SeekingClientReadsItsRangeAndGetsAWorkerWhereBytesAreMissing) {
    constexpr int64_t kMiB = 1048576, kLen = 8 * kMiB;
    FrozenTimerClock frozen;
    RefusingWorkers::install(t.ctrl);
    t.ctrl->ops.worker_create = SeekWorkers::create;
    SeekWorkers::created = 0;
    write_file(dir.file("8.mp4"), std::string(kLen, 'v'));
    STORE_CLIENT* first = make_client(t.ctrl, "8", dir.file("8.mp4"), 5, kLen);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, first);
    ASSERT_EQ(answer(first->queue), MSG_CTRL_OPEN_OK);
    STORE_CTRL_ENTRY* e = first->entry;
    // The loop waits: the entry may be touched until the next push. Only the
    // prefix and a later stretch are on disk.
    e->complete = 0;
    e->max_thread = 5;  // a finished file's entry starts no workers
    store_range_set_clear(e->ranges);
    store_range_set_insert(e->ranges, 0, kMiB);
    store_range_set_insert(e->ranges, 3 * kMiB, 4 * kMiB);

    STORE_CLIENT* seek = make_client(t.ctrl, "8", dir.file("8.mp4"), 5, kLen);
    seek->seek = 1;
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, seek);
    ASSERT_EQ(answer(seek->queue), MSG_CTRL_OPEN_OK);
    seek->position = 3 * kMiB + 10;
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, seek);
    EXPECT_EQ(answer(seek->queue), MSG_CTRL_DATA_READY);
    EXPECT_EQ(seek->avail, kMiB - 10);
    EXPECT_EQ(SeekWorkers::created, 0);

    first->position = 3 * kMiB + 10;  // not a seek: the prefix ends at 1 MiB
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, first);
    STORE_MSG* none = store_msg_queue_pop_timed(first->queue, 1);
    EXPECT_EQ(none, nullptr);
    if (none != nullptr) store_msg_free(none);
    EXPECT_EQ(SeekWorkers::created, 0);

    seek->position = 2 * kMiB;  // missing: a worker up to the stretch on disk
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, seek);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return SeekWorkers::created == 1; }));
    EXPECT_EQ(SeekWorkers::from, 2 * kMiB);
    EXPECT_EQ(SeekWorkers::dlen, kMiB);

    // The refused worker leaves; then both clients.
    EXPECT_TRUE(tarvo_test::wait_until([&] { return RefusingWorkers::freed == 1; }));
    for (STORE_CLIENT* c : {first, seek}) {
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
        int type = answer(c->queue);
        while (type != MSG_CTRL_BYE && type != -1) type = answer(c->queue);
        EXPECT_EQ(type, MSG_CTRL_BYE);
    }
    EXPECT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(t.ctrl) == 0; }));
    store_client_free(first);
    store_client_free(seek);
}

}  // namespace
