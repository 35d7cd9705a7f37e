// The P2P download worker with the real HTTP controller loop: the test plays
// an HTTP worker (whose chunks trigger the P2P start test), the browser
// client, and the P2P session (through the worker's session seam for the
// requests and p2p_save_fn for the pieces, as the session's thread calls it).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "acl_timer.h"
#include "acl_workq.h"
#include "logsvr.h"
#include "store/store_file.h"
#include "store/store_msg.h"
#include "store/store_msg_queue.h"
#include "store/store_range.h"
#include "store/store_worker.h"
#include "store_http/http_client.h"
#include "store_http/http_ctrl.h"
#include "store_http/http_ctrl_entry.h"
#include "store_http/http_ctrl_p2p.h"
#include "store_http/p2p_worker.h"
#include "store_test_util.h"

using namespace std::chrono_literals;
using namespace store_test;
using tarvo_test::TempDir;

namespace {

constexpr int64_t kTenMiB = 10 * 1048576;
constexpr int64_t kFirst = 102400;  // the prefetched bytes
const char* const kId = "4242424242";
constexpr uint64_t kRid = 4242424242ULL;

// The session as the P2P worker sees it.
std::mutex g_mu;
std::vector<P2P_DATA_REQUEST> g_gets;
int g_clears = 0;
int g_get_result = 0;
void seam_clear(uint64_t) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_clears++;
}
int seam_get(uint64_t, const P2P_DATA_REQUEST* req) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_gets.push_back(*req);
    return g_get_result;
}
std::size_t gets() {
    std::lock_guard<std::mutex> lock(g_mu);
    return g_gets.size();
}

// The origin as the P2P worker's sample check sees it: the bytes of
// `g_origin`, or no answer at all.
std::string g_origin;
bool g_origin_answers = true;
std::vector<std::pair<int64_t, int64_t>> g_probes;  // from, len
int probe_seam(const HTTP_HDR_REQ*, int64_t from, int64_t len, std::string& out) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_probes.push_back({from, len});
    out.clear();
    if (!g_origin_answers) return -1;
    out = g_origin.substr(static_cast<std::size_t>(from), static_cast<std::size_t>(len));
    return 0;
}

// `len` bytes of a file from `off` (a block read: these files are 10 MiB).
std::string read_range(const std::string& path, int64_t off, int64_t len) {
    std::ifstream in(path, std::ios::binary);
    std::string out(static_cast<std::size_t>(len), '\0');
    in.seekg(off);
    in.read(out.data(), len);
    out.resize(static_cast<std::size_t>(in.gcount()));
    return out;
}

// The controller's logging server: takes one statistics line.
class OneLineLogger {
  public:
    OneLineLogger(const TempDir& dir, HTTP_CTRL* ctrl) {
        EXPECT_EQ(logsvr_open(svr_, 0, dir.folder()), 0);
        http_ctrl_set_logger(ctrl, "127.0.0.1", svr_.listener.port());
        server_ = std::thread([this] {
            logsvr_run(
                svr_, 1, [] { return false; }, [this](const std::string& r) { report_ = r; });
        });
    }
    // What the server heard, once it has had its line.
    std::string wait() {
        server_.join();
        return report_;
    }

  private:
    LOGSVR svr_;
    std::string report_;
    std::thread server_;
};

class P2pStore : public ::testing::Test {
  protected:
    void SetUp() override {
        log_ = std::make_unique<LogCapture>(dir_.file("store" + std::to_string(++logs_) + ".log"));
        // The P2P worker, its control in the controller, and the zone planner.
        const std::string sections = std::to_string(ACL_DEBUG_P2P_WORKER) + ":2;" +
                                     std::to_string(ACL_DEBUG_P2P_CONTROL) + ":2;" +
                                     std::to_string(ACL_DEBUG_STORE_ENTRY) + ":2";
        acl_debug_init(sections.c_str());
        g_gets.clear();
        g_clears = 0;
        g_get_result = 0;
        P2P_WORKER_SESSION seam{seam_clear, seam_get};
        old_session_ = p2p_worker_set_session(&seam);
        old_probe_ = p2p_worker_set_origin_probe(probe_seam);
        wq_ = acl_workq_create(8, 60, 0, 0);
        ctrl_ = http_ctrl_create(wq_, dir_.str().c_str(), "127.0.0.1", 7000);
        content_ = tarvo_test::pattern_bytes(kTenMiB, 3);
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_origin = content_;
            g_origin_answers = true;
            g_probes.clear();
        }
        // A case run again in the same folder starts without the last one's file.
        std::filesystem::remove(dir_.file(std::string(kId) + ".flv.part"));
        std::filesystem::remove(dir_.file(std::string(kId) + ".flv"));
    }
    void TearDown() override {
        if (running_) store_ctrl_stop(&ctrl_->ctrl);
        acl_workq_destroy(wq_);
        if (worker_ != nullptr) store_worker_free(worker_);
        if (client_ != nullptr) http_client_free(client_);
        http_ctrl_free(ctrl_);
        p2p_worker_set_session(&old_session_);
        p2p_worker_set_origin_probe(old_probe_);
        acl_debug_end();
        log_.reset();
        running_ = false;
        worker_ = nullptr;
        client_ = nullptr;
    }

    // A download of kTenMiB bytes whose first `prefix` bytes are on disk, with
    // an HTTP worker (played by the test) at `prefix` and the client not yet
    // joined; the loop is not running yet.
    HTTP_CTRL_ENTRY* make_download(int64_t prefix, int64_t speed) {
        const std::string path = dir_.file(std::string(kId) + ".flv");
        client_ = http_client_alloc(&ctrl_->ctrl, kId, path.c_str(), 5, kTenMiB, content_.data(),
                                    kFirst, nullptr, nullptr, nullptr, nullptr);
        client_->client.can_save = 1;
        client_->client.part_save = 1;
        STORE_CTRL_ENTRY* e = http_ctrl_entry_new(&ctrl_->ctrl, &client_->client);
        EXPECT_EQ(store_file_check(e), STORE_FILE_NEW);
        EXPECT_EQ(store_file_open(e, 0), 0);
        EXPECT_EQ(store_file_put(e->fp, content_.data(), prefix), prefix);
        store_range_set_insert(e->ranges, 0, prefix);
        e->http_bytes = prefix;
        e->cur_speed = speed;
        e->worker_limit = 0;  // the controller plans no HTTP worker of its own
        worker_ = store_worker_alloc(e, prefix, kTenMiB - prefix, 1000, sizeof(STORE_WORKER));
        worker_->support_range = 1;
        store_ctrl_entry_count_worker(e, worker_, 1);
        return reinterpret_cast<HTTP_CTRL_ENTRY*>(e);
    }
    void start() {
        ASSERT_EQ(store_ctrl_start(&ctrl_->ctrl), 0);
        running_ = true;
    }
    void send(int owner, int type, void* data) {
        store_msg_queue_push(ctrl_->ctrl.queue,
                             store_msg_new(owner, type, data, nullptr, sizeof(STORE_MSG)));
    }
    static int answer(STORE_MSG_QUEUE* q, int sec = 20) {
        STORE_MSG* m = store_msg_queue_pop_timed(q, sec);
        if (m == nullptr) return -1;
        int type = m->type;
        store_msg_free(m);
        return type;
    }
    // The client joins and takes what it is offered until it is parked.
    void join_and_read() {
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_REQUEST, &client_->client);
        ASSERT_EQ(answer(client_->client.queue), MSG_CTRL_OPEN_OK);
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, &client_->client);
        ASSERT_EQ(answer(client_->client.queue), MSG_CTRL_DATA_READY);
        read_offer();
    }
    // The client sends what it was offered and asks for more.
    void read_offer() {
        client_->client.position += client_->client.avail;
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_READY, &client_->client);
    }
    // One chunk of 1,000 bytes from the HTTP worker; the controller's answer.
    int http_chunk() {
        worker_->dlen = 1000;
        std::memcpy(worker_->data, content_.data() + worker_->from, 1000);
        send(STORE_MSG_OWNER_WORKER, MSG_WORKER_READY, worker_);
        return answer(worker_->queue);
    }
    // A download whose HTTP bytes reach the first zone, the tail's last
    // P2P_ZONE_LEN bytes: the zone is asked of the session and the HTTP
    // chunk that reached it offered to the client.
    void start_at_first_zone(HTTP_CTRL_ENTRY** he) {
        const int64_t zone = kTenMiB - P2P_ZONE_LEN;
        *he = make_download(zone - 1000, 200000);
        start();
        join_and_read();
        EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
        ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 1; }));
        ASSERT_EQ(answer(client_->client.queue), MSG_CTRL_DATA_READY);
        read_offer();
    }
    // A piece from the session, as its thread hands it over.
    int64_t piece(int64_t begin, int64_t len) { return piece_of(content_, begin, len); }
    static int64_t piece_of(const std::string& from, int64_t begin, int64_t len) {
        P2P_DATA_DELIVERY d{kRid, static_cast<uint64_t>(begin), static_cast<uint64_t>(len)};
        return p2p_save_fn(from.data() + begin, &d);
    }
    int64_t transfer_end() {
        P2P_DATA_DELIVERY d{kRid, 0, 0};
        return p2p_save_fn("", &d);
    }
    // The P2P worker has ended (its record left the registry).
    static bool worker_gone() {
        return tarvo_test::wait_until([] { return p2p_rc_count() == 0; });
    }
    // Ends the test's HTTP worker and client; the entry is freed.
    void finish() {
        send(STORE_MSG_OWNER_WORKER, MSG_WORKER_QUIT, worker_);
        EXPECT_EQ(answer(worker_->queue), MSG_CTRL_BYE);
        send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, &client_->client);
        // A parked client may get its last offer first.
        int type;
        while ((type = answer(client_->client.queue)) != MSG_CTRL_BYE && type != -1) {
        }
        EXPECT_EQ(type, MSG_CTRL_BYE);
        EXPECT_TRUE(entry_freed());
    }

    bool entry_freed() {
        return tarvo_test::wait_until([&] { return store_ctrl_entries(&ctrl_->ctrl) == 0; });
    }

    TempDir dir_;
    FakeClock clock_;
    std::unique_ptr<LogCapture> log_;
    P2P_WORKER_SESSION old_session_{};
    P2P_ORIGIN_PROBE old_probe_ = nullptr;
    ACL_WORKQ* wq_ = nullptr;
    HTTP_CTRL* ctrl_ = nullptr;
    HTTP_CLIENT* client_ = nullptr;
    STORE_WORKER* worker_ = nullptr;
    std::string content_;
    bool running_ = false;
    int logs_ = 0;
};

TEST_F(P2pStore, SlowDownloadsGetNoP2PWorker) {
    struct Case {
        int use_p2p;
        int64_t speed;
        std::size_t requests;
        const char* line;
    } cases[] = {
        {1, 102399, 0, "cur_speed(102399) too small"},
        {0, 5000000, 0, "use_p2p 0"},
        {1, 102400, 1, "call Session_GetRcData, rc=4242424242"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TearDown();
        SetUp();
        ctrl_->use_p2p = c.use_p2p;
        make_download(1048576, c.speed);
        start();
        join_and_read();
        for (int i = 0; i < 3; i++) EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
        EXPECT_TRUE(tarvo_test::wait_until([&] { return log_->count(c.line) > 0; }))
            << log_->text();
        EXPECT_EQ(gets(), c.requests);
        if (c.requests > 0) {
            transfer_end();  // nothing from peers: the worker quits
            EXPECT_TRUE(worker_gone());
        }
        finish();
    }
}

TEST_F(P2pStore, FirstZoneIsTheLastBytesAndCountsOnlyWhenComplete) {
    const int64_t zone = kTenMiB - P2P_ZONE_LEN;
    // HTTP has everything up to the zone but one chunk, which its worker brings.
    HTTP_CTRL_ENTRY* he = make_download(zone - 1000, 200000);
    start();
    join_and_read();
    EXPECT_EQ(client_->client.position, zone - 1000);
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 1; }));
    {
        std::lock_guard<std::mutex> lock(g_mu);
        EXPECT_EQ(g_gets[0].rid, kRid);
        EXPECT_EQ(g_gets[0].offset, static_cast<uint64_t>(zone));
        EXPECT_EQ(g_gets[0].length, static_cast<uint64_t>(P2P_ZONE_LEN));
        EXPECT_EQ(g_clears, 1) << "the session's earlier transfer is cleared first";
    }
    // The HTTP chunk reached the zone: offered.
    ASSERT_EQ(answer(client_->client.queue), MSG_CTRL_DATA_READY);
    EXPECT_EQ(client_->client.avail, 1000);
    read_offer();

    // All of the zone but its last piece: written, not offered.
    for (int64_t at = zone; at < kTenMiB - 1000; at += 1000) {
        if (at == zone + 256000) clock_.advance(2);  // speeds are computed once a second passed
        ASSERT_EQ(piece(at, 1000), 1000);
    }
    ASSERT_TRUE(
        tarvo_test::wait_until([&] { return log_->count("msg_p2p_worker_ready(") >= 511; }, 30s));
    EXPECT_EQ(answer(client_->client.queue, 1), -1) << "bytes of an unfinished zone were offered";
    // Pieces for the zone's end or beyond are left out.
    EXPECT_EQ(piece(kTenMiB, 10), 0);

    // The last piece completes the zone: the rest of the file is offered.
    ASSERT_EQ(piece(kTenMiB - 1000, 1000), 1000);
    ASSERT_EQ(answer(client_->client.queue), MSG_CTRL_DATA_READY);
    EXPECT_EQ(client_->client.avail, P2P_ZONE_LEN);
    EXPECT_TRUE(read_range(dir_.file(std::string(kId) + ".flv.part"), zone, P2P_ZONE_LEN) ==
                content_.substr(zone))
        << "the zone's bytes on disk differ";
    // The zone's end stops the worker.
    EXPECT_TRUE(worker_gone());
    EXPECT_NE(log_->text().find("call stop_p2p_worker, to=10485760"), std::string::npos);
    read_offer();
    EXPECT_EQ(answer(client_->client.queue), MSG_CTRL_STOP) << "the download is complete";
    EXPECT_EQ(he->p2p_bytes, P2P_ZONE_LEN);
    EXPECT_EQ(ctrl_->p2p_total, P2P_ZONE_LEN);
    EXPECT_GT(he->p2p_avr_speed, 0);
    EXPECT_NE(log_->text().find("cur speed="), std::string::npos);

    // The finished download's statistics line names the bytes from peers.
    OneLineLogger logger(dir_, ctrl_);
    finish();
    const std::string report = logger.wait();
    EXPECT_NE(report.find("rc=4242424242|total_len=10485760|"), std::string::npos) << report;
    EXPECT_NE(report.find("|p2p(len=512000,speed="), std::string::npos) << report;
    EXPECT_EQ(report.find("p2p(len=512000,speed=0)"), std::string::npos) << report;
    EXPECT_TRUE(read_range(dir_.file(std::string(kId) + ".flv"), 0, kTenMiB + 1) == content_)
        << "the finished file differs";
}

// Pieces come in the order their answers arrived: the zone's last bytes may
// come before others. The worker goes on until the whole zone has come, so
// the pieces still on their way are taken, not dropped and asked for again.
TEST_F(P2pStore, ZoneWhoseLastBytesComeFirstGoesOnUntilItIsWhole) {
    const int64_t zone = kTenMiB - P2P_ZONE_LEN;
    HTTP_CTRL_ENTRY* he = nullptr;
    ASSERT_NO_FATAL_FAILURE(start_at_first_zone(&he));
    const int64_t late = zone + 5000;
    ASSERT_EQ(piece(kTenMiB - 1000, 1000), 1000);
    for (int64_t at = zone; at < kTenMiB - 1000; at += 1000)
        if (at != late) {
            ASSERT_EQ(piece(at, 1000), 1000);
        }
    ASSERT_TRUE(
        tarvo_test::wait_until([&] { return log_->count("msg_p2p_worker_ready(") >= 511; }, 30s));
    EXPECT_EQ(p2p_rc_count(), 1) << "the worker stopped with a piece on its way";
    EXPECT_EQ(answer(client_->client.queue, 1), -1) << "bytes of an unfinished zone were offered";
    ASSERT_EQ(piece(late, 1000), 1000);
    ASSERT_EQ(answer(client_->client.queue), MSG_CTRL_DATA_READY);
    EXPECT_EQ(client_->client.avail, P2P_ZONE_LEN);
    EXPECT_TRUE(worker_gone());
    EXPECT_EQ(gets(), 1u) << "no request again for the late piece";
    EXPECT_NE(log_->text().find("zone done, begin=" + std::to_string(zone) +
                                ", end=" + std::to_string(kTenMiB)),
              std::string::npos);
    read_offer();
    EXPECT_EQ(answer(client_->client.queue), MSG_CTRL_STOP) << "the download is complete";
    finish();
    EXPECT_TRUE(read_range(dir_.file(std::string(kId) + ".flv"), 0, kTenMiB + 1) == content_)
        << "the finished file differs";
}

TEST_F(P2pStore, ResourceNoPeerHoldsStopsP2PForTheDownload) {
    make_download(1048576, 300000);
    start();
    join_and_read();
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 1; }));
    // The session's failure call: no data.
    P2P_DATA_DELIVERY none{kRid, static_cast<uint64_t>(kTenMiB - P2P_ZONE_LEN), P2P_ZONE_LEN};
    EXPECT_EQ(p2p_save_fn(nullptr, &none), 0);
    EXPECT_TRUE(worker_gone());
    EXPECT_TRUE(tarvo_test::wait_until([&] { return log_->count("no rc msg") == 1; }));
    for (int i = 0; i < 3; i++) EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return log_->count("p2p_status norc") == 3; }));
    EXPECT_EQ(gets(), 1u) << "no further worker";
    finish();
}

TEST_F(P2pStore, RefusedRequestStopsP2PForTheDownload) {
    g_get_result = -1;
    make_download(1048576, 300000);
    start();
    join_and_read();
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 1; }));
    EXPECT_TRUE(worker_gone());
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    EXPECT_TRUE(tarvo_test::wait_until([&] { return log_->count("p2p_status error") == 1; }));
    EXPECT_NE(log_->text().find("Session_GetRcData error, ret(-1)"), std::string::npos);
    EXPECT_EQ(gets(), 1u);
    finish();
}

TEST_F(P2pStore, AfterTenStartsTheNextWaitsASecondAfterTheLast) {
    make_download(1048576, 300000);
    start();
    join_and_read();
    // Each start's transfer ends at once; the next chunk starts another.
    for (std::size_t n = 1; n <= 10; n++) {
        EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
        ASSERT_TRUE(tarvo_test::wait_until([&] { return gets() == n; })) << n;
        transfer_end();
        ASSERT_TRUE(worker_gone()) << n;
    }
    // The 11th within the same second waits.
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    EXPECT_TRUE(
        tarvo_test::wait_until([&] { return log_->count("p2p worker start too quickly") == 1; }));
    EXPECT_EQ(gets(), 10u);
    clock_.advance(1);
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 11; }));
    {
        // Every zone was the same: nothing came from peers.
        std::lock_guard<std::mutex> lock(g_mu);
        for (const P2P_DATA_REQUEST& r : g_gets)
            EXPECT_EQ(r.offset, static_cast<uint64_t>(kTenMiB - P2P_ZONE_LEN));
    }
    transfer_end();
    ASSERT_TRUE(worker_gone());
    finish();
}

std::atomic<time_t> g_timer_now{5000};
time_t timer_clock() { return g_timer_now.load(); }

TEST_F(P2pStore, WatchdogStopsTheWorkerOnceTheBrowserHasLeft) {
    acl_timer_set_clock(timer_clock);
    make_download(1048576, 300000);
    start();
    join_and_read();
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 1; }));
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, &client_->client);
    int type;
    while ((type = answer(client_->client.queue)) != MSG_CTRL_BYE && type != -1) {
    }
    ASSERT_EQ(type, MSG_CTRL_BYE);
    // The controller's timers run when its loop wakes; an unknown message wakes it.
    auto wake = [&] { send(STORE_MSG_OWNER_WORKER, 99, worker_); };
    g_timer_now += P2P_WATCHDOG_SEC - 1;
    wake();
    EXPECT_TRUE(tarvo_test::wait_until([&] { return log_->count("unknown msg type(99)") == 1; }));
    EXPECT_EQ(p2p_rc_count(), 1);
    g_timer_now += 1;
    wake();
    EXPECT_TRUE(worker_gone());
    EXPECT_NE(log_->text().find("stop_p2p_worker("), std::string::npos);
    // The test's HTTP worker was the last to hold the entry.
    send(STORE_MSG_OWNER_WORKER, MSG_WORKER_QUIT, worker_);
    EXPECT_EQ(answer(worker_->queue), MSG_CTRL_BYE);
    EXPECT_TRUE(entry_freed());
    acl_timer_set_clock(nullptr);
}

// HTTP brings the last bytes while the P2P worker still waits for peers:
// the worker is stopped then, not by the watchdog (whose clock stands still
// here), and the finished download is freed once its browser has read it.
TEST_F(P2pStore, DownloadThatHttpCompletesStopsItsP2PWorkerAtOnce) {
    acl_timer_set_clock(timer_clock);
    make_download(kTenMiB - 3000, 300000);
    start();
    join_and_read();
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    ASSERT_TRUE(tarvo_test::wait_until([] { return gets() == 1; }));
    EXPECT_EQ(p2p_rc_count(), 1);
    EXPECT_EQ(http_chunk(), MSG_CTRL_GOON);
    EXPECT_EQ(http_chunk(), MSG_CTRL_STOP) << "its range is done";
    send(STORE_MSG_OWNER_WORKER, MSG_WORKER_QUIT, worker_);
    EXPECT_EQ(answer(worker_->queue), MSG_CTRL_BYE);
    if (!tarvo_test::wait_until([] { return p2p_rc_count() == 0; }, 3s)) {
        ADD_FAILURE() << "the P2P worker outlived the download";
        g_timer_now += P2P_WATCHDOG_SEC;  // the watchdog ends it, and the test
        send(STORE_MSG_OWNER_WORKER, 99, worker_);
        ASSERT_TRUE(worker_gone());
    }
    // The browser takes the rest and is told the download is over.
    int type;
    while ((type = answer(client_->client.queue)) == MSG_CTRL_DATA_READY) read_offer();
    EXPECT_EQ(type, MSG_CTRL_STOP);
    EXPECT_EQ(client_->client.position, kTenMiB);
    send(STORE_MSG_OWNER_CLIENT, MSG_CLIENT_QUIT, &client_->client);
    EXPECT_EQ(answer(client_->client.queue), MSG_CTRL_BYE);
    EXPECT_TRUE(entry_freed());
    EXPECT_TRUE(std::filesystem::exists(dir_.file(std::string(kId) + ".flv")));
    acl_timer_set_clock(nullptr);
}

// The planners, on entries the test builds.
struct TailPlan : ::testing::Test {
    TempDir dir;
    LogCapture log{dir.file("plan.log")};
    TestCtrl t;
};

TEST_F(TailPlan, NewZoneComesFromTheTailTowardsTheFront) {
    const int64_t L = kTenMiB;
    const int64_t D = P2P_ZONE_LEN;
    struct Case {
        const char* name;
        std::vector<STORE_RANGE> ranges;
        int64_t want;
        int result;
        int64_t from, dlen;
    } cases[] = {
        {"tail not on disk: the last bytes", {{0, kFirst}}, D, 1, L - D, D},
        {"tail on disk: the bytes before it", {{0, kFirst}, {L - D, L}}, D, 1, L - 2 * D, D},
        {"no room before the tail: from F", {{0, kFirst}, {kFirst + 1000, L}}, D, 1, kFirst, 1000},
        {"the range before the tail ends past F",
         {{0, kFirst + 500}, {kFirst + 1000, L}},
         D,
         1,
         kFirst + 500,
         500},
        {"zone start inside downloaded bytes",
         {{0, L - D - 300}, {L - D, L}},
         D,
         1,
         L - D - 300,
         300},
        {"the HTTP prefix reaches into the tail zone", {{0, L - 1000}}, D, 1, L - 1000, 1000},
        {"tail on disk from F", {{kFirst, L}}, D, 0, 0, 0},
        {"complete", {{0, L}}, D, 0, 0, 0},
        {"requested 0: the longest zone", {{0, kFirst}}, 0, 1, L - STORE_TAIL_MAX, STORE_TAIL_MAX},
        {"requested too much: the longest zone",
         {{0, kFirst}},
         STORE_TAIL_MAX,
         1,
         L - STORE_TAIL_MAX,
         STORE_TAIL_MAX},
        {"nothing on disk", {}, D, -1, 0, 0},
    };
    for (const Case& c : cases) {
        STORE_CTRL_ENTRY* e = make_entry(t.ctrl, "1", "/c/1.flv", 5, L, std::string(kFirst, 'x'));
        for (const STORE_RANGE& r : c.ranges) store_range_set_insert(e->ranges, r.begin, r.end);
        int64_t from = 0, dlen = 0;
        EXPECT_EQ(store_ctrl_entry_position_tail(e, c.want, &from, &dlen), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(from, c.from) << c.name;
            EXPECT_EQ(dlen, c.dlen) << c.name;
        }
        drop_entry(e);
    }
    STORE_CTRL_ENTRY* unknown = make_entry(t.ctrl, "2", "/c/2.flv", 5, -1);
    store_range_set_insert(unknown->ranges, 0, 1000);
    int64_t from, dlen;
    EXPECT_EQ(store_ctrl_entry_position_tail(unknown, P2P_ZONE_LEN, &from, &dlen), 0);
    drop_entry(unknown);
}

TEST(ZonePlan, CurrentZoneGoesOnWithItsLastMissingStretch) {
    struct Case {
        const char* name;
        std::vector<STORE_RANGE> received;
        int result;
        int64_t from, dlen;
    } cases[] = {
        {"nothing received", {}, 0, 0, 0},
        {"the whole zone", {{100, 200}}, 0, 0, 0},
        {"with earlier zones behind it", {{100, 5000}}, 0, 0, 0},
        {"its end", {{150, 5000}}, 1, 100, 50},
        {"its front", {{100, 130}}, 1, 130, 70},
        {"a gap before the earlier zones", {{100, 130}, {180, 5000}}, 1, 130, 50},
        {"the last of two gaps", {{100, 130}, {140, 150}, {200, 5000}}, 1, 150, 50},
        {"nothing of it, an earlier zone behind it", {{300, 400}}, 1, 100, 100},
        {"nothing of it, bytes before it", {{0, 50}}, 1, 100, 100},
    };
    for (const Case& c : cases) {
        HTTP_CTRL_ENTRY he{};
        he.p2p_ranges = store_range_set_new(100);
        he.p2p_off_begin = 100;
        he.p2p_off_dlen = 100;
        for (const STORE_RANGE& r : c.received)
            store_range_set_insert(he.p2p_ranges, r.begin, r.end);
        int64_t from = 0, dlen = 0;
        EXPECT_EQ(http_ctrl_entry_position_tail(&he, &from, &dlen), c.result) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(from, c.from) << c.name;
            EXPECT_EQ(dlen, c.dlen) << c.name;
        }
        store_range_set_free(he.p2p_ranges);
    }
}

// The statistics line carries the P2P average speed as the controller
// computed it: pieces that all came within the first second leave it 0.
TEST(P2pStatistics, LineCarriesTheAverageSpeedAsComputed) {
    TempDir dir;
    ACL_WORKQ* wq = acl_workq_create(2, 60, 0, 0);
    HTTP_CTRL* hc = http_ctrl_create(wq, dir.str().c_str(), "", 0);
    OneLineLogger logger(dir, hc);

    constexpr int64_t kLen = 600000;
    HTTP_CLIENT* client = http_client_alloc(&hc->ctrl, "777", dir.file("777.flv").c_str(), 5, kLen,
                                            nullptr, 0, nullptr, nullptr, nullptr, nullptr);
    client->client.can_save = 1;
    STORE_CTRL_ENTRY* e = http_ctrl_entry_new(&hc->ctrl, &client->client);
    ASSERT_EQ(store_file_check(e), STORE_FILE_NEW);
    ASSERT_EQ(store_file_open(e, 0), 0);
    store_range_set_insert(e->ranges, 0, kLen);
    e->http_bytes = kLen - 5000;
    auto* he = reinterpret_cast<HTTP_CTRL_ENTRY*>(e);
    he->p2p_bytes = 5000;
    he->p2p_avr_speed = 0;
    e->complete = 1;
    store_file_close(e);
    on_download_over(e);  // renamed, handed over, the line sent
    const std::string report = logger.wait();
    EXPECT_NE(report.find("|http(len=595000,"), std::string::npos) << report;
    EXPECT_NE(report.find("|p2p(len=5000,speed=0)"), std::string::npos) << report;

    drop_entry(e);
    http_client_free(client);
    acl_workq_destroy(wq);
    http_ctrl_free(hc);
}

// Peers know the video only by its id: a holder of another file under it
// (the same first bytes and length, another tail) gives other bytes. The
// zone's sample, drawn by the worker, is compared with the origin before
// anything of the zone counts; a zone that differs, or whose sample the
// origin does not give, is dropped, no more zones are asked of peers, and
// HTTP brings the zone's bytes.
TEST_F(P2pStore, ZoneWhoseSampleIsNotTheOriginsIsDroppedAndFetchedOverHttp) {
    struct Case {
        const char* name;
        bool other_tail;      // the peer holds another file under the id
        bool origin_answers;  // the origin gives the sample
    } cases[] = {
        {"the peer holds another tail", true, true},
        {"the origin gives no sample", false, false},
    };
    const int64_t zone = kTenMiB - P2P_ZONE_LEN;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        std::string held = content_;
        if (c.other_tail)
            held.replace(zone, P2P_ZONE_LEN, tarvo_test::pattern_bytes(P2P_ZONE_LEN, 9));
        {
            std::lock_guard<std::mutex> lock(g_mu);
            g_origin_answers = c.origin_answers;
        }
        HTTP_CTRL_ENTRY* he = nullptr;
        ASSERT_NO_FATAL_FAILURE(start_at_first_zone(&he));
        // The whole zone from the peer (pieces after the refusal find no worker).
        for (int64_t at = zone; at < kTenMiB; at += 1000) piece_of(held, at, 1000);
        EXPECT_TRUE(worker_gone());
        EXPECT_TRUE(tarvo_test::wait_until([&] {
            return log_->count("peer bytes are not the origin's") == 1;
        })) << log_->text();
        EXPECT_EQ(answer(client_->client.queue, 1), -1) << "the peer's bytes were offered";
        {
            std::lock_guard<std::mutex> lock(g_mu);
            ASSERT_EQ(g_probes.size(), 1u) << "one sample per zone";
            EXPECT_EQ(g_probes[0].second, P2P_SAMPLE_LEN);
            EXPECT_GE(g_probes[0].first, zone);
            EXPECT_LE(g_probes[0].first + g_probes[0].second, kTenMiB);
        }
        // HTTP brings the zone; no zone is asked of peers again.
        for (int64_t at = zone; at < kTenMiB; at += 1000) {
            const int a = http_chunk();
            ASSERT_TRUE(a == MSG_CTRL_GOON || a == MSG_CTRL_STOP) << a;
        }
        EXPECT_EQ(he->p2p_status, P2P_STATUS_REFUSED);
        EXPECT_EQ(gets(), 1u);
        finish();
        EXPECT_TRUE(read_range(dir_.file(std::string(kId) + ".flv"), 0, kTenMiB + 1) == content_)
            << "the finished file holds the peer's bytes";
    }
}

}  // namespace
