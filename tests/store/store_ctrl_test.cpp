// The controller loop driven message by message, with the test playing the
// client and the worker threads.
#include <gtest/gtest.h>

#include "acl_timer.h"
#include "acl_workq.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_worker.h"
#include "store_test_util.h"

using namespace store_test;
using tarvo_test::TempDir;
using tarvo_test::write_file;

namespace {

struct CtrlLoop : ::testing::Test {
    TempDir dir;
    ACL_WORKQ* wq = acl_workq_create(4, 60, 0, 0);
    TestCtrl t;
    std::unique_ptr<LogCapture> log;

    void SetUp() override {
        log = std::make_unique<LogCapture>(dir.file("ctrl.log"));
        t.ctrl->wq = wq;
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
    int answer(STORE_MSG_QUEUE* q) {
        STORE_MSG* m = store_msg_queue_pop_timed(q, 30);
        if (m == nullptr) return -1;
        int type = m->type;
        store_msg_free(m);
        return type;
    }
};

TEST_F(CtrlLoop, QuitForAnUnknownEntryIsLoggedAndStillAnswered) {
    STORE_CLIENT* c = make_client(t.ctrl, "404", dir.file("404.flv"), 5, 2000000);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
    EXPECT_EQ(answer(c->queue), MSG_CTRL_BYE);
    EXPECT_NE(log->text().find("url(404) not found"), std::string::npos);
    // An unknown type is logged and the loop goes on.
    send(STORE_MSG_OWNER_CLIENT, 99, c);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
    EXPECT_EQ(answer(c->queue), MSG_CTRL_BYE);
    EXPECT_NE(log->text().find("unknown msg type(99)"), std::string::npos);
    store_client_free(c);
}

// A worker that failed to open has left the worker ring but still holds the
// entry until its quit is answered: the entry outlives it.
TEST_F(CtrlLoop, EntryOutlivesAWorkerUntilItsQuitIsAnswered) {
    write_file(dir.file("7.flv"), std::string(1000, 'v'));  // finished: no worker of its own
    STORE_CLIENT* c = make_client(t.ctrl, "7", dir.file("7.flv"), 5, 1000);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, c);
    ASSERT_EQ(answer(c->queue), MSG_CTRL_OPEN_OK);
    STORE_CTRL_ENTRY* e = c->entry;
    // The loop is blocked waiting: the entry may be touched until the next push.
    STORE_WORKER* w = store_worker_alloc(e, 0, 1000, 0, sizeof(STORE_WORKER));
    store_ctrl_entry_count_worker(e, w, 1);

    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, c);
    EXPECT_EQ(answer(c->queue), MSG_CTRL_DATA_READY);  // the whole finished file at once
    EXPECT_EQ(c->avail, 1000);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, c);
    EXPECT_EQ(answer(c->queue), MSG_CTRL_BYE);
    EXPECT_EQ(store_ctrl_entries(t.ctrl), 1);

    send(STORE_MSG_OWNER_WORKER, MSG_WORKER_EOPEN, w);
    EXPECT_EQ(answer(w->queue), MSG_CTRL_STOP);
    EXPECT_EQ(store_ctrl_entries(t.ctrl), 1);
    send(STORE_MSG_OWNER_WORKER, MSG_WORKER_QUIT, w);
    EXPECT_EQ(answer(w->queue), MSG_CTRL_BYE);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return store_ctrl_entries(t.ctrl) == 0; }));
    EXPECT_EQ(log->count("worker_opens("), 0) << log->text();
    store_worker_free(w);
    store_client_free(c);
}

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
    // An answer to a later message comes after the loop has finished that quit.
    STORE_CLIENT* other = make_client(t.ctrl, "34", dir.file("34.flv"), kMax, kLen);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, other);
    ASSERT_EQ(answer(other->queue), MSG_CTRL_BYE);
    store_client_free(other);
    STORE_CTRL_ENTRY* e = c->entry;
    ASSERT_EQ(e->created, 1);
    ASSERT_EQ(e->worker_limit, kMax);

    // Two more behind the prefix: three created, two open.
    const int64_t at = static_cast<int64_t>(prefix.size());
    STORE_WORKER* w1 = store_worker_alloc(e, at, 100000, 0, sizeof(STORE_WORKER));
    STORE_WORKER* w2 = store_worker_alloc(e, at + 100000, 100000, 0, sizeof(STORE_WORKER));
    store_ctrl_entry_count_worker(e, w1, 1);
    store_ctrl_entry_count_worker(e, w2, 1);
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
