// The fast schedule's planner: the unplanned gaps split evenly, the browser's
// own stretch, the next range of a worker that keeps its connection, and the
// cuts near the end.
#include <gtest/gtest.h>

#include <vector>

#include "store/store_ctrl_fast.h"
#include "store/store_due.h"
#include "store/store_range.h"
#include "store/store_worker.h"
#include "store_test_util.h"

using namespace store_test;

namespace {

constexpr int64_t kMiB = 1048576;

struct Claim {
    int64_t begin;
    int64_t len;  // -1: reads to the end of the body
    int64_t from;
    int first = 0;
};

struct FastFixture : ::testing::Test {
    FakeClock clock;
    TestCtrl t;
    std::vector<STORE_WORKER*> workers;

    STORE_CTRL_ENTRY* entry(int max_thread, int64_t len, int64_t prefetch = 0) {
        t.ctrl->fast_schedule = 1;
        STORE_CTRL_ENTRY* e =
            make_entry(t.ctrl, "1", "/c/1.flv", max_thread, len, std::string(prefetch, 'x'));
        if (prefetch > 0) store_range_set_insert(e->ranges, 0, prefetch);
        return e;
    }
    STORE_WORKER* add(STORE_CTRL_ENTRY* e, const Claim& c) {
        int64_t len = c.len < 0 ? e->content_length - c.begin : c.len;
        STORE_WORKER* w = store_worker_alloc(e, c.begin, len, 0, sizeof(STORE_WORKER));
        store_ctrl_entry_count_worker(e, w, !c.first);
        w->first = c.first;
        w->from = c.from;
        w->got = c.from - c.begin;
        if (c.from > c.begin) store_range_set_insert(e->ranges, c.begin, c.from);
        workers.push_back(w);
        return w;
    }
    // Makes the worker's rate `rate` bytes per second over the last 10 s.
    void rate(STORE_WORKER* w, int64_t rate) {
        w->start_ms = store_due_now_ms() - 10000;
        w->got = rate * 10;
    }
    void drop(STORE_CTRL_ENTRY* e) {
        drop_entry_with_workers(e, workers);
        t.ctrl->fast_schedule = 0;
    }
};

std::vector<std::pair<int64_t, int64_t>> plan(STORE_CTRL_ENTRY* e, int slots) {
    std::vector<STORE_FAST_RANGE> out(static_cast<size_t>(slots));
    int n = store_ctrl_fast_plan(e, slots, out.data());
    std::vector<std::pair<int64_t, int64_t>> got;
    for (int i = 0; i < n; i++) got.push_back({out[i].from, out[i].from + out[i].dlen});
    return got;
}

using Ranges = std::vector<std::pair<int64_t, int64_t>>;

TEST_F(FastFixture, GapsAreSplitEvenlyAmongTheFreeConnections) {
    struct Case {
        const char* what;
        int64_t len;
        Ranges on_disk;
        std::vector<Claim> claims;
        int slots;
        Ranges want;
    } cases[] = {
        {"nothing yet: five even shares",
         10 * kMiB,
         {},
         {},
         5,
         {{0, 2 * kMiB},
          {2 * kMiB, 4 * kMiB},
          {4 * kMiB, 6 * kMiB},
          {6 * kMiB, 8 * kMiB},
          {8 * kMiB, 10 * kMiB}}},
        {"a length that does not divide: the pieces still cover it",
         3 * kMiB + 2,
         {},
         {},
         3,
         {{0, kMiB}, {kMiB, 2 * kMiB + 1}, {2 * kMiB + 1, 3 * kMiB + 2}}},
        {"two gaps: the larger gets two connections, the smaller one",
         10 * kMiB,
         {{0, 1 * kMiB}, {6 * kMiB, 7 * kMiB}},
         {},
         3,
         {{1 * kMiB, 3 * kMiB + kMiB / 2}, {3 * kMiB + kMiB / 2, 6 * kMiB}, {7 * kMiB, 10 * kMiB}}},
        {"a running worker's claim is no gap",
         8 * kMiB,
         {{0, kMiB}},
         {{kMiB, 3 * kMiB, kMiB + 100}},
         2,
         {{4 * kMiB, 6 * kMiB}, {6 * kMiB, 8 * kMiB}}},
        {"fewer gaps worth a connection than slots",
         4 * kMiB,
         {{0, 4 * kMiB - 300000}},
         {},
         4,
         {{4 * kMiB - 300000, 4 * kMiB}}},
        {"no gap at all", 4 * kMiB, {{0, kMiB}}, {{kMiB, 3 * kMiB, kMiB}}, 3, {}},
    };
    for (const auto& c : cases) {
        STORE_CTRL_ENTRY* e = entry(5, c.len);
        for (const auto& r : c.on_disk) store_range_set_insert(e->ranges, r.first, r.second);
        for (const auto& w : c.claims) add(e, w);
        EXPECT_EQ(plan(e, c.slots), c.want) << c.what;
        drop(e);
    }
}

TEST_F(FastFixture, TheBrowsersConnectionKeepsItsStretchAndTheOthersStartBehindIt) {
    struct Case {
        int max_thread;
        int64_t len;
        int64_t prefetch;
        int64_t browser_at;  // where the browser's connection has come to
        int64_t want_stretch_end;
    } cases[] = {
        {5, 10 * kMiB + 100000, 100000, 100000, 100000 + 2 * kMiB},
        {2, 8 * kMiB, 0, 0, 4 * kMiB},
        // Already past its share when the others are planned: it keeps what it has.
        {4, 4 * kMiB, 65536, 2 * kMiB, 2 * kMiB},
    };
    for (const auto& c : cases) {
        STORE_CTRL_ENTRY* e = entry(c.max_thread, c.len, c.prefetch);
        STORE_WORKER* browser = add(e, {c.prefetch, -1, c.browser_at, 1});
        store_ctrl_fast_keep_stretch(e);
        ASSERT_EQ(browser->cut, 1) << c.len;
        EXPECT_EQ(browser->cut_end, c.want_stretch_end) << c.len;
        EXPECT_EQ(store_ctrl_fast_claim_end(e, browser), c.want_stretch_end);
        // Asked again, the stretch stays.
        store_ctrl_fast_keep_stretch(e);
        EXPECT_EQ(browser->cut_end, c.want_stretch_end);

        Ranges got = plan(e, c.max_thread - 1);
        ASSERT_EQ(static_cast<int>(got.size()), c.max_thread - 1) << c.len;
        EXPECT_EQ(got.front().first, c.want_stretch_end) << "the first is placed behind it";
        EXPECT_EQ(got.back().second, c.len);
        int64_t piece = (c.len - c.want_stretch_end) / (c.max_thread - 1);
        for (const auto& r : got) EXPECT_NEAR(r.second - r.first, piece, 1) << c.len;
        drop(e);
    }
}

TEST_F(FastFixture, AFinishedWorkerGetsTheNextRangeOrASplitNearTheEnd) {
    struct Case {
        const char* what;
        std::vector<Claim> others;
        std::vector<int64_t> other_rates;  // bytes/s; -1 leaves the worker too young to judge
        int want;                          // 1: a range
        int64_t want_from, want_to;
        int victim;  // index in `others` cut at want_from, -1 none
    } cases[] = {
        {"a gap: taken whole",
         {{2 * kMiB, kMiB, 3 * kMiB}, {6 * kMiB, -1, 7 * kMiB}},
         {-1, -1},
         1,
         3 * kMiB,
         6 * kMiB,
         -1},
        {"no gap: half of the largest range still running",
         {{2 * kMiB, 4 * kMiB, 3 * kMiB}, {6 * kMiB, -1, 7 * kMiB}},
         {-1, -1},
         1,
         4 * kMiB + kMiB / 2,
         6 * kMiB,
         0},
        {"no gap and little left anywhere: nothing worth a request",
         {{2 * kMiB, 4 * kMiB, 6 * kMiB - 100000}, {6 * kMiB, -1, 9 * kMiB}},
         {2000000, 2000000},
         0,
         0,
         0,
         -1},
        {"a connection far slower than the others gives up all it has left",
         {{2 * kMiB, 4 * kMiB, 6 * kMiB - 300000}, {6 * kMiB, -1, 10 * kMiB - 100000}},
         {1, 2000000},
         1,
         6 * kMiB - 300000,
         6 * kMiB,
         0},
    };
    for (const auto& c : cases) {
        STORE_CTRL_ENTRY* e = entry(3, 10 * kMiB);
        // The asking worker fetched [0, 2 MiB) and keeps its connection.
        STORE_WORKER* done = add(e, {0, 2 * kMiB, 2 * kMiB});
        rate(done, 2000000);
        std::vector<STORE_WORKER*> others;
        for (size_t i = 0; i < c.others.size(); i++) {
            others.push_back(add(e, c.others[i]));
            if (c.other_rates[i] >= 0) rate(others.back(), c.other_rates[i]);
        }
        int64_t from = -1, dlen = -1;
        EXPECT_EQ(store_ctrl_fast_next(e, done, &from, &dlen), c.want) << c.what;
        if (c.want == 1) {
            EXPECT_EQ(from, c.want_from) << c.what;
            EXPECT_EQ(from + dlen, c.want_to) << c.what;
        }
        for (size_t i = 0; i < others.size(); i++) {
            bool cut = static_cast<int>(i) == c.victim;
            EXPECT_EQ(others[i]->cut, cut ? 1 : 0) << c.what;
            if (cut) {
                EXPECT_EQ(others[i]->cut_end, c.want_from) << c.what;
            }
        }
        EXPECT_EQ(done->cut, 0) << c.what;
        drop(e);
    }
}

// A connection as the judge sees it: its range, its position, the bytes it
// delivered, how long ago it started and how long it waited for its first byte.
struct Conn {
    int64_t begin, len, from;
    int64_t got;
    int64_t age_ms;
    int64_t wait_ms = 0;
    int first = 0;
};

constexpr int64_t kKiB = 1024;
constexpr int64_t kNow = 1000000;  // the steady clock the judge is given

STORE_WORKER* add_conn(FastFixture& f, STORE_CTRL_ENTRY* e, const Conn& c) {
    STORE_WORKER* w = f.add(e, {c.begin, c.len, c.from, c.first});
    w->got = c.got;
    w->start_ms = kNow - c.age_ms;
    w->first_ms = c.got > 0 ? w->start_ms + c.wait_ms : 0;
    return w;
}

TEST_F(FastFixture, AConnectionFarBehindTheOthersSinceItStartedIsTakenOverAtOnce) {
    // Five connections on 20 MiB: the browser's own from 0 and four shares
    // of 4 MiB behind it.
    auto browser = [](int64_t got, int64_t age_ms, int64_t wait_ms = 0) {
        return Conn{0, -1, got, got, age_ms, wait_ms, 1};
    };
    auto share = [](int i, int64_t got, int64_t age_ms, int64_t wait_ms = 0) {
        int64_t b = (4 + 4 * i) * kMiB;
        return Conn{b, 4 * kMiB, b + got, got, age_ms, wait_ms};
    };
    // The browser and three shares alike, and the last share as given.
    auto alike = [&](int64_t got, int64_t age_ms, int64_t wait_ms, const Conn& last) {
        return std::vector<Conn>{browser(got, age_ms, wait_ms), share(0, got, age_ms, wait_ms),
                                 share(1, got, age_ms, wait_ms), share(2, got, age_ms, wait_ms),
                                 last};
    };
    struct Case {
        const char* what;
        std::vector<Conn> conns;  // the browser's first
        int want;                 // index in conns of the one judged, -1 none
    } cases[] = {
        {"nothing since it started while the others brought 600 KiB each",
         {browser(600 * kKiB, 300), share(0, 600 * kKiB, 300), share(1, 0, 300),
          share(2, 600 * kKiB, 300), share(3, 600 * kKiB, 300)},
         2},
        {"a quarter of the others' pace and less",
         alike(2 * kMiB, 1000, 0, share(3, 500 * kKiB, 1000)), 4},
        {"merely slower: a third of the others' pace",
         alike(2 * kMiB, 1000, 0, share(3, 700 * kKiB, 1000)), -1},
        {"too young: the others' pace would have brought less than the sample since it began",
         alike(600 * kKiB, 300, 0, share(3, 0, 200)), -1},
        {"a far origin: the others waited 300 ms for their first byte, so may a new one",
         alike(1400 * kKiB, 1000, 300, share(3, 0, 400)), -1},
        {"a far origin: one that waits far longer than the others did",
         alike(1400 * kKiB, 1000, 300, share(3, 0, 800)), 4},
        {"no other connection has a sample yet", alike(400 * kKiB, 5000, 0, share(3, 0, 5000)), -1},
        {"every connection slow alike: the origin, not a connection",
         {browser(610 * kKiB, 60000), share(0, 600 * kKiB, 60000), share(1, 580 * kKiB, 60000),
          share(2, 590 * kKiB, 60000), share(3, 520 * kKiB, 60000)},
         -1},
        {"of two far behind, the one with more left",
         {browser(600 * kKiB, 300), share(0, 600 * kKiB, 300), share(1, 10 * kKiB, 300),
          share(2, 600 * kKiB, 300), share(3, 0, 300)},
         4},
        {"the browser's own connection is never taken from",
         {browser(0, 300), share(0, 600 * kKiB, 300), share(1, 600 * kKiB, 300),
          share(2, 600 * kKiB, 300), share(3, 600 * kKiB, 300)},
         -1},
        {"nothing left of its range: nothing to take",
         {browser(600 * kKiB, 300), share(0, 600 * kKiB, 300),
          Conn{8 * kMiB, 4 * kMiB, 12 * kMiB, 0, 300}, share(2, 600 * kKiB, 300),
          share(3, 600 * kKiB, 300)},
         -1},
    };
    for (const auto& c : cases) {
        STORE_CTRL_ENTRY* e = entry(5, 20 * kMiB);
        std::vector<STORE_WORKER*> conns;
        for (const auto& k : c.conns) conns.push_back(add_conn(*this, e, k));
        int64_t from = -1, dlen = -1;
        STORE_WORKER* judged = store_ctrl_fast_judge(e, kNow, &from, &dlen);
        if (c.want < 0) {
            EXPECT_EQ(judged, nullptr) << c.what;
        } else {
            STORE_WORKER* slow = conns[static_cast<size_t>(c.want)];
            EXPECT_EQ(judged, slow) << c.what;
            // Its rest, from its position to the end of its range, is taken
            // and it is cut where it stands.
            EXPECT_EQ(from, slow->from) << c.what;
            EXPECT_EQ(from + dlen, slow->off_begin + slow->off_dlen) << c.what;
            EXPECT_EQ(slow->cut, 1) << c.what;
            EXPECT_EQ(slow->cut_end, slow->from) << c.what;
        }
        for (STORE_WORKER* w : workers) {
            if (w == judged) continue;
            EXPECT_EQ(w->cut, 0) << c.what;
        }
        drop(e);
    }
}

// A replacement that stalls as well is not judged while it is young, and a
// download takes over from slow connections a bounded number of times: an
// origin that stalls every new connection does not make the schedule churn.
TEST_F(FastFixture, TakeoversOfSlowConnectionsAreBoundedPerDownload) {
    STORE_CTRL_ENTRY* e = entry(3, 12 * kMiB);
    add_conn(*this, e, {0, 4 * kMiB, 2 * kMiB, 2 * kMiB, 1000, 0, 1});
    add_conn(*this, e, {4 * kMiB, 4 * kMiB, 6 * kMiB, 2 * kMiB, 1000});
    STORE_WORKER* stalled = add_conn(*this, e, {8 * kMiB, 4 * kMiB, 8 * kMiB, 0, 1000});
    int taken = 0;
    for (;;) {
        int64_t from = -1, dlen = -1;
        STORE_WORKER* judged = store_ctrl_fast_judge(e, kNow, &from, &dlen);
        if (judged == nullptr) break;
        ASSERT_EQ(judged, stalled);
        EXPECT_EQ(from, 8 * kMiB);
        EXPECT_EQ(dlen, 4 * kMiB);
        taken++;
        ASSERT_LE(taken, STORE_FAST_TAKEOVER_MAX);
        // Dropped as the controller drops it; the replacement gets nothing.
        store_ctrl_entry_detach_worker(e, judged);
        stalled = add_conn(*this, e, {from, dlen, from, 0, 0});
        EXPECT_EQ(store_ctrl_fast_judge(e, kNow, &from, &dlen), nullptr)
            << "a replacement is not judged as soon as it starts";
        stalled->start_ms = kNow - 1000;
    }
    EXPECT_EQ(taken, STORE_FAST_TAKEOVER_MAX);
    EXPECT_EQ(stalled->cut, 0) << "the last replacement keeps its range";
    drop(e);
}

TEST_F(FastFixture, ACutIsAppliedAtTheVictimsNextChunkAndDropsWhatLiesBeyond) {
    struct Case {
        int64_t from, dlen, cut_end;
        int64_t want_dlen, want_off_dlen;
    } cases[] = {
        {1000, 500, 1200, 200, 1200 - 100},  // the chunk passes the cut: trimmed
        {1000, 500, 2000, 500, 2000 - 100},  // the chunk ends before it: kept
        {1000, 500, 1000, 0, 1000 - 100},    // cut at its position: nothing of it
    };
    for (const auto& c : cases) {
        STORE_WORKER w{};
        w.off_begin = 100;
        w.off_dlen = 5000;
        w.from = c.from;
        w.dlen = c.dlen;
        EXPECT_EQ(store_ctrl_fast_apply_cut(&w), 0) << "no cut, nothing applied";
        w.cut = 1;
        w.cut_end = c.cut_end;
        EXPECT_EQ(store_ctrl_fast_apply_cut(&w), 1);
        EXPECT_EQ(w.dlen, c.want_dlen) << c.cut_end;
        EXPECT_EQ(w.off_dlen, c.want_off_dlen) << c.cut_end;
        EXPECT_EQ(w.cut, 0);
    }
}

}  // namespace

namespace {

std::vector<std::string> g_due_calls;

void record_due(STORE_CTRL*, const char* id) { g_due_calls.push_back(id); }

// The fast schedule's delayed starts wait on the steady clock in
// milliseconds: a start asked 40 ms ahead runs 40 ms later, not at the next
// whole second, and an id already waiting keeps its first deadline.
TEST(StoreDue, DeadlinesAreMillisecondsOnTheSteadyClock) {
    g_due_calls.clear();
    STORE_DUE* due = store_due_new();
    EXPECT_EQ(store_due_left_ms(due), -1);
    store_due_add(due, "a", 40, record_due);
    store_due_add(due, "a", 5000, record_due);  // keeps the 40 ms
    store_due_add(due, "b", 60000, record_due);
    int64_t left = store_due_left_ms(due);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 40);
    store_due_run(due, nullptr);
    EXPECT_TRUE(g_due_calls.empty());
    ASSERT_TRUE(tarvo_test::wait_until([&] { return store_due_left_ms(due) == 0; },
                                       std::chrono::seconds(5)));
    store_due_run(due, nullptr);
    EXPECT_EQ(g_due_calls, std::vector<std::string>{"a"});
    store_due_run(due, nullptr);
    EXPECT_EQ(g_due_calls.size(), 1u) << "each runs once";
    EXPECT_GT(store_due_left_ms(due), 50000);
    store_due_free(due);
}

}  // namespace
