// Entry initialisation, the range planner, the chunk size rules and the stop
// test, with the store's clock stepped by the test.
#include <gtest/gtest.h>

#include "store/store_range.h"
#include "store/store_worker.h"
#include "store_test_util.h"

using namespace store_test;
using tarvo_test::TempDir;

namespace {

// One mebibyte; 2097152 below is 2 * kMiB and 524288 is half of it.
constexpr int64_t kMiB = 1048576;

// Every worker made through add_worker is kept in workers so drop can release them along with
// their entry. The clock field is what start_time and stop_time are compared against through
// clock.now().
struct PlanFixture : ::testing::Test {
    FakeClock clock;
    TestCtrl t;
    std::vector<STORE_WORKER*> workers;

    // Counting the worker on the entry is what raises worker_opens, created and worker_holds and
    // hands out ids 0, 1, … in order, as CountingAndDetachingWorkers checks. Pass planned = 0 for
    // a worker the planner did not place, such as the first reader.
    STORE_WORKER* add_worker(STORE_CTRL_ENTRY* e, int64_t from, int64_t len, int planned = 1) {
        STORE_WORKER* w = store_worker_alloc(e, from, len, 0, sizeof(STORE_WORKER));
        store_ctrl_entry_count_worker(e, w, planned);
        workers.push_back(w);
        return w;
    }
    void drop(STORE_CTRL_ENTRY* e) { drop_entry_with_workers(e, workers); }
};

// Worked examples: 10 MiB over 5 connections is exactly 2097152 each, which is the cap. 2 MiB over
// 5 is 419430, below the floor, so 512000 is used. 1500000 over 2 is 750000, which lies between
// the two. A 512000-byte file gets a single connection for its whole length.
TEST_F(PlanFixture, ChunkSizeFromLengthAndConnections) {
    struct Case {
        int64_t length;
        int max_thread;
        int want_threads;
        int64_t want_off_inc;
    } cases[] = {
        {10 * kMiB, 5, 5, 2097152},     // the cap
        {2 * kMiB, 5, 5, 512000},       // the floor
        {7 * kMiB + 3, 3, 3, 2097152},  // 2446684 + 0, capped
        {1500000, 2, 2, 750000},        // within the bounds
        {512000, 5, 1, 512000},         // short: one connection, whole length
        {-1, 5, 1, -1},                 // unknown length
    };
    // Each case gets a fresh entry. At creation worker_limit equals max_thread and chunk_max
    // equals off_inc, so one expected column checks both fields.
    for (const auto& c : cases) {
        STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", c.max_thread, c.length);
        EXPECT_EQ(e->max_thread, c.want_threads) << c.length;
        EXPECT_EQ(e->worker_limit, c.want_threads) << c.length;
        EXPECT_EQ(e->off_inc, c.want_off_inc) << c.length;
        EXPECT_EQ(e->chunk_max, c.want_off_inc) << c.length;
        EXPECT_EQ(e->start_time, clock.now());
        drop(e);
    }
}

// The 102400-byte prefix is on disk, so the plan starts at its end. The gap runs to 10 MiB, but
// the plan is cut to one chunk.
TEST_F(PlanFixture, FirstPlanWithoutWorkersCoversTheGapAfterThePrefetch) {
    STORE_CTRL_ENTRY* e =
        make_entry(t.ctrl, "1", "/c/1.flv", 5, 10 * kMiB, std::string(102400, 'x'));
    store_range_set_insert(e->ranges, 0, 102400);
    int64_t from, dlen;
    store_ctrl_entry_position(e, &from, &dlen);
    EXPECT_EQ(from, 102400);
    EXPECT_EQ(dlen, 2097152);  // cut to the chunk limit
    drop(e);
}

// The new plan starts 524288 bytes past the first worker's read position of 300000, not at the
// first gap. A worker that then claims the plan pushes the next plan to begin where that worker's
// range ends.
TEST_F(PlanFixture, SecondWorkerStartsAheadOfTheFirstWorkersPosition) {
    STORE_CTRL_ENTRY* e =
        make_entry(t.ctrl, "1", "/c/1.flv", 5, 10 * kMiB, std::string(102400, 'x'));
    store_range_set_insert(e->ranges, 0, 102400);
    // The first worker is uncounted as planned and reads from the prefix to the end; first = 1
    // marks it as the worker that others are placed ahead of.
    STORE_WORKER* first = add_worker(e, 102400, 10 * kMiB - 102400, 0);
    first->first = 1;
    first->from = 300000;
    store_range_set_insert(e->ranges, 102400, 300000);
    int64_t from, dlen;
    store_ctrl_entry_position(e, &from, &dlen);
    EXPECT_EQ(from, 300000 + 524288);
    EXPECT_EQ(dlen, 2097152);
    // That worker claims its whole range; the next plan starts after it.
    add_worker(e, from, dlen);
    int64_t from2, dlen2;
    store_ctrl_entry_position(e, &from2, &dlen2);
    EXPECT_EQ(from2, from + dlen);
    drop(e);
}

// For 4 MiB over 5 connections, 4194304 / 5 is 838860 with remainder 4, so the first plan is
// 838864. Later cases plan the first hole in ranges and return from == length with dlen 0 once
// everything is on disk.
TEST_F(PlanFixture, PlannerFillsTheFirstGapAndStopsAtTheEnd) {
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", 5, 4 * kMiB);
    struct Case {
        std::vector<STORE_RANGE> downloaded;
        int64_t want_from, want_dlen;
    } cases[] = {
        {{}, 0, 838864},                          // 4 MiB / 5 + rest, above the floor
        {{{0, 1000}, {5000, 9000}}, 1000, 4000},  // the first gap
        {{{0, 4 * kMiB}}, 4 * kMiB, 0},           // nothing left: from == L
        {{{3000, 4 * kMiB}}, 0, 3000},            // a front gap is planned too
    };
    for (const auto& c : cases) {
        // The same entry is reused across cases, so its ranges are emptied before each case's
        // downloads are inserted.
        store_range_set_clear(e->ranges);
        for (const auto& r : c.downloaded) store_range_set_insert(e->ranges, r.begin, r.end);
        int64_t from, dlen;
        store_ctrl_entry_position(e, &from, &dlen);
        EXPECT_EQ(from, c.want_from);
        EXPECT_EQ(dlen, c.want_dlen);
    }
    drop(e);
}

// off_inc starts at 2097152 because 100 MiB over 2 connections is above the cap. A plan made while
// created is a multiple of max_thread (0, then 2) raises chunk_max: first to 2 * off_inc with
// growth 2, then to 4 * off_inc. With created at 1 it stays where it was.
TEST_F(PlanFixture, UnsavedDownloadsGrowTheChunkLimitEveryRoundOfWorkers) {
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", 2, 100 * kMiB, "", 0, 0);
    ASSERT_EQ(e->off_inc, 2097152);
    int64_t from, dlen;
    store_ctrl_entry_position(e, &from, &dlen);  // created 0: a multiple of 2
    EXPECT_EQ(e->chunk_max, 2 * 2097152);
    EXPECT_EQ(e->growth, 2);
    e->created = 1;
    store_ctrl_entry_position(e, &from, &dlen);
    EXPECT_EQ(e->chunk_max, 2 * 2097152);
    e->created = 2;
    store_ctrl_entry_position(e, &from, &dlen);
    EXPECT_EQ(e->chunk_max, 4 * 2097152);
    drop(e);
}

// 1000000 bytes are missing; split over 5 connections that is 200000 for off_inc. chunk_max is
// raised to the 512000 floor.
TEST_F(PlanFixture, UpstatSplitsTheMissingBytes) {
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", 5, 10 * kMiB);
    store_range_set_insert(e->ranges, 0, 10 * kMiB - 1000000);
    store_ctrl_entry_upstat(e);
    EXPECT_EQ(e->off_inc, 200000);
    EXPECT_EQ(e->chunk_max, 512000);
    drop(e);
}

// Two open workers, per-worker speed S below 25600, worker limit M = 5.
struct StopFixture : PlanFixture {
    // Created in SetUp with max_thread 5 and a 600000-byte prefix on disk.
    STORE_CTRL_ENTRY* e = nullptr;
    STORE_WORKER* w1 = nullptr;
    STORE_WORKER* w2 = nullptr;
    static constexpr int64_t kPrefix = 600000;
    static constexpr int64_t S = 10000;  // per worker; current speed 2 * S

    // Both workers are counted as planned. The clock is stepped 4 seconds past start_time, so the
    // three-second start rule does not apply unless a case moves start_time back.
    void SetUp() override {
        e = make_entry(t.ctrl, "7", "/c/7.flv", 5, 100 * kMiB);
        store_range_set_insert(e->ranges, 0, kPrefix);
        w1 = add_worker(e, 5 * kMiB, 2 * kMiB);
        w2 = add_worker(e, 9 * kMiB, 2 * kMiB);
        e->cur_speed = 2 * S;
        clock.advance(4);
    }
    void TearDown() override { drop(e); }
    // Puts the worker's range end `dist` bytes beyond the prefix.
    void place(STORE_WORKER* w, int64_t dist) {
        w->off_begin = kPrefix;
        w->off_dlen = dist;
        w->from = kPrefix;
    }
};

// With worker_limit 5 and S 10000, the range ends 75000 bytes past the prefix, which is too far
// for the first worker in the ring. Having read 4096 bytes, the worker keeps just those; its range
// is cut to off_dlen 4096 and the stop time is recorded.
TEST_F(StopFixture, FirstInRingBeyondItsAllowanceIsStoppedAndCut) {
    int64_t m = e->worker_limit;
    place(w1, m * S * 3 / 2);
    w1->from = w1->off_begin + 4096;
    EXPECT_EQ(store_ctrl_entry_worker_if_stop(e, w1), 1);
    EXPECT_EQ(w1->off_dlen, 4096);  // the rest goes back to the planner
    EXPECT_EQ(e->stop_time, clock.now());
}

// The same 75000-byte distance is within the allowance of the second worker, so it keeps going.
TEST_F(StopFixture, SecondInRingHasTwiceTheAllowance) {
    int64_t m = e->worker_limit;
    place(w2, m * S * 3 / 2);
    EXPECT_EQ(store_ctrl_entry_worker_if_stop(e, w2), 0);
}

// The first stop sets stop_time. w2 is then refused at 0 and at 2 seconds later, and is stopped
// only once 3 seconds have passed.
TEST_F(StopFixture, NoFurtherStopWithinThreeSecondsOfAStop) {
    int64_t m = e->worker_limit;
    place(w1, m * S * 3 / 2);
    ASSERT_EQ(store_ctrl_entry_worker_if_stop(e, w1), 1);
    place(w2, m * S * 5);  // far beyond its allowance
    EXPECT_EQ(store_ctrl_entry_worker_if_stop(e, w2), 0);
    clock.advance(2);
    EXPECT_EQ(store_ctrl_entry_worker_if_stop(e, w2), 0);
    clock.advance(1);
    EXPECT_EQ(store_ctrl_entry_worker_if_stop(e, w2), 1);
}

// Each case starts from the beyond-allowance placement that stops w1 in the first test, then
// changes exactly one condition.
TEST_F(StopFixture, RulesThatLetTheWorkerContinue) {
    int64_t m = e->worker_limit;
    struct Case {
        const char* name;
        void (*arrange)(StopFixture&);
    } cases[] = {
        {"within three seconds of the start",
         [](StopFixture& f) { f.e->start_time = f.clock.now() - 2; }},
        {"fast workers", [](StopFixture& f) { f.e->cur_speed = 2 * 25600; }},
        {"one worker open", [](StopFixture& f) { f.e->worker_opens = 1; }},
        {"no downloaded range", [](StopFixture& f) { store_range_set_clear(f.e->ranges); }},
    };
    for (const auto& c : cases) {
        // The fixture state is saved before each case and restored after it, so a case's change
        // does not carry into the next.
        place(w1, m * S * 3 / 2);
        int64_t opens = e->worker_opens;
        time_t start = e->start_time;
        int64_t speed = e->cur_speed;
        c.arrange(*this);
        EXPECT_EQ(store_ctrl_entry_worker_if_stop(e, w1), 0) << c.name;
        e->worker_opens = static_cast<int>(opens);
        e->start_time = start;
        e->cur_speed = speed;
        // The last case empties the ranges, so the prefix is put back.
        store_range_set_insert(e->ranges, 0, kPrefix);
    }
}

// At zero elapsed seconds no speed is computed. After 2 seconds, 300000 bytes give 150000 bytes
// per second for the entry's current and average speed and for the controller's total.
// http_bytes_last takes the byte count as the base for the next round.
TEST_F(PlanFixture, SpeedsWaitForAWholeSecondOfTheControllersClock) {
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", 5, 10 * kMiB);
    t.ctrl->speed_time = clock.now();
    e->http_bytes = 300000;
    t.ctrl->total = 300000;
    EXPECT_EQ(store_ctrl_entry_speed(e), 0);
    clock.advance(2);
    EXPECT_EQ(store_ctrl_entry_speed(e), 1);
    EXPECT_EQ(e->cur_speed, 150000);
    EXPECT_EQ(e->avr_speed, 150000);
    EXPECT_EQ(t.ctrl->total_speed, 150000);
    EXPECT_EQ(e->http_bytes_last, 300000);
    drop(e);
}

// Detaching takes the worker out of worker_opens and out of the ring. worker_holds falls only when
// the worker is released. Each EXPECT_STORE_FATAL block must end in a fatal error carrying the
// quoted text, written to the given log file.
TEST_F(PlanFixture, CountingAndDetachingWorkers) {
    TempDir dir;
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", 5, 10 * kMiB);
    STORE_WORKER* a = add_worker(e, 0, 100);
    STORE_WORKER* b = add_worker(e, 100, 100);
    EXPECT_EQ(e->worker_opens, 2);
    EXPECT_EQ(e->created, 2);
    EXPECT_EQ(e->worker_holds, 2);
    EXPECT_EQ(a->id, 0);
    EXPECT_EQ(b->id, 1);
    store_ctrl_entry_detach_worker(e, a);
    store_ctrl_entry_detach_worker(e, a);  // a second detach (open failure, then quit) is a no-op
    EXPECT_EQ(e->worker_opens, 1);
    EXPECT_EQ(store_ring_size(&e->workers), 1);
    EXPECT_EQ(e->worker_holds, 2);  // still held until each quit is answered
    store_ctrl_entry_release_worker(e, a);
    EXPECT_EQ(e->worker_holds, 1);
    e->worker_holds = 0;
    EXPECT_STORE_FATAL(
        dir.file("f.log"),
        {
            e->worker_opens = 0;
            store_ctrl_entry_detach_worker(e, b);
        },
        "worker_opens(-1) < 0");
    EXPECT_STORE_FATAL(
        dir.file("g.log"),
        {
            STORE_CTRL_ENTRY* z = make_entry(t.ctrl, "9", "/c/9.flv", 5, 0);
            (void)z;
        },
        "content_length(0) invalid");
    drop(e);
}

}  // namespace

namespace {

// Where a seeking browser waits: a worker starts there unless the bytes are
// on disk or an open worker is about to reach them.
TEST_F(PlanFixture, SeekPositionGetsAWorkerUnlessOneIsAboutToGetThere) {
    // The disk holds [0, 1) and [6, 7) MiB. The first worker stands at 1 MiB and the other at 4
    // MiB. A started seek worker runs to the nearest later worker position, downloaded range or
    // end. For example, from 3 MiB it runs to the other worker's 4 MiB, giving 1 MiB; from 4 MiB +
    // 300000 it runs past that worker to 6 MiB.
    constexpr int64_t kLen = 8 * kMiB;
    STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.mp4", 5, kLen, std::string(102400, 'x'));
    store_range_set_insert(e->ranges, 0, 1 * kMiB);  // the prefix
    store_range_set_insert(e->ranges, 6 * kMiB, 7 * kMiB);
    STORE_WORKER* first = add_worker(e, 102400, kLen - 102400, 0);  // reads to the end
    first->first = 1;
    first->from = 1 * kMiB;
    // Its from is still 4 MiB, so "at the next worker's position" counts as about to be read.
    STORE_WORKER* other = add_worker(e, 4 * kMiB, kMiB);  // [4, 5) MiB, nothing yet
    struct Case {
        const char* name;
        int64_t at;
        int started;
        int64_t dlen;
    } cases[] = {
        {"on disk", 512 * 1024, 0, 0},
        {"just ahead of the first worker", 1 * kMiB + STORE_SEEK_NEAR, 0, 0},
        {"far ahead of it: up to the next worker", 3 * kMiB, 1, 1 * kMiB},
        {"inside the next worker's range, ahead of it", 4 * kMiB + 300000, 1,
         6 * kMiB - (4 * kMiB + 300000)},
        {"at the next worker's position", 4 * kMiB, 0, 0},
        {"after it: up to the downloaded range", 5 * kMiB, 1, 1 * kMiB},
        {"in the downloaded range", 6 * kMiB + 10, 0, 0},
        {"after it: to the end", 7 * kMiB, 1, 1 * kMiB},
        {"past the end", kLen, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at -1 so that a dlen the call leaves unwritten stands out.
        int64_t dlen = -1;
        EXPECT_EQ(store_ctrl_entry_position_at(e, c.at, &dlen), c.started);
        if (c.started) {
            EXPECT_EQ(dlen, c.dlen);
        }
    }
    (void)other;
    int64_t dlen = 0;
    // With one connection and with a complete entry, no seek worker is started even where one was
    // started above.
    e->max_thread = 1;  // one connection reads in order
    EXPECT_EQ(store_ctrl_entry_position_at(e, 3 * kMiB, &dlen), 0);
    e->max_thread = 5;
    e->complete = 1;
    EXPECT_EQ(store_ctrl_entry_position_at(e, 3 * kMiB, &dlen), 0);
    e->complete = 0;
    drop(e);
}

}  // namespace
