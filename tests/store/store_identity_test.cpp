// One cache entry is one resource: a body forged to another video's id (the
// id is an affine CRC, so eight chosen bytes give any content any id), or a
// file with the same first bytes and another tail, is never served for that
// video, whether it is running, finished this run, or left by an earlier run.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>

#include "p2p_resource.h"
#include "store/store_ctrl.h"
#include "store_http/http_worker.h"
#include "store_http_harness.h"
#include "store_test_util.h"

namespace fs = std::filesystem;

namespace {

using namespace store_http_test;
using namespace tarvo_test;

constexpr int64_t kMiB = 1 << 20;
constexpr std::size_t kForgeAt = 102388;  // eight bytes just before the length's place

uint64_t id_of(const std::string& body) {
    uint64_t id = 0;
    EXPECT_EQ(
        resource_id_build(body.data(), static_cast<int>(std::min<std::size_t>(body.size(), 102400)),
                          static_cast<int64_t>(body.size()), &id),
        0);
    return id;
}

// Rewrites the eight bytes at kForgeAt so that `body` gets the id `target`:
// the id is affine in those 64 bits, so the effect of each bit is measured
// and the bits whose sum is the wanted change are solved for over GF(2).
void forge(std::string& body, uint64_t target) {
    std::memset(&body[kForgeAt], 0, 8);
    const uint64_t base = id_of(body);
    std::array<uint64_t, 64> column{};
    for (int i = 0; i < 64; i++) {
        body[kForgeAt + i / 8] = static_cast<char>(1 << (i % 8));
        column[i] = id_of(body) ^ base;
        body[kForgeAt + i / 8] = 0;
    }
    // Gauss-Jordan on the 64 columns, tracking which input bits make each.
    std::array<uint64_t, 64> made{};
    for (int i = 0; i < 64; i++) made[i] = uint64_t{1} << i;
    uint64_t want = target ^ base, bits = 0;
    int rank = 0;
    for (int bit = 0; bit < 64; bit++) {
        int pivot = -1;
        for (int j = rank; j < 64 && pivot < 0; j++)
            if (column[j] >> bit & 1) pivot = j;
        ASSERT_GE(pivot, 0) << "the forging bits do not reach id bit " << bit;
        std::swap(column[rank], column[pivot]);
        std::swap(made[rank], made[pivot]);
        for (int j = 0; j < 64; j++)
            if (j != rank && (column[j] >> bit & 1)) {
                column[j] ^= column[rank];
                made[j] ^= made[rank];
            }
        rank++;
    }
    // Column i is now id bit i alone, made by the input bits made[i].
    for (int i = 0; i < 64; i++)
        if (want >> i & 1) bits ^= made[i];
    for (int i = 0; i < 64; i++)
        if (bits >> i & 1) body[kForgeAt + i / 8] ^= static_cast<char>(1 << (i % 8));
    ASSERT_EQ(id_of(body), target);
}

// How the forger's bytes come to the cache before the video is fetched.
enum class Forger {
    FetchedEarlier,    // a finished download from the forger's site this run
    RunningAlongside,  // its download is still running when the video's starts
    LeftByEarlierRun,  // a finished file this run has no record of
};

struct Case {
    const char* name;
    bool forged_head;  // another first 100 KiB, CRC-forged; else the same head and another tail
    Forger how;
};

const Case kCases[] = {
    {"forged head fetched earlier from another site", true, Forger::FetchedEarlier},
    {"forged head running on another site", true, Forger::RunningAlongside},
    {"same head, other tail, fetched earlier from another site", false, Forger::FetchedEarlier},
    {"same head, other tail, running on another site", false, Forger::RunningAlongside},
    {"same head, other tail, left by an earlier run", false, Forger::LeftByEarlierRun},
    {"forged head left by an earlier run", true, Forger::LeftByEarlierRun},
};

struct CacheIdentity : ::testing::Test {
    TempDir dir;
    std::unique_ptr<StoreNginx> site;    // the video's origin
    std::unique_ptr<StoreNginx> forger;  // another site, slow enough to overlap
    std::unique_ptr<store_test::LogCapture> log;
    std::string cache;

    void SetUp() override {
        site = std::make_unique<StoreNginx>(dir.path() / "site", "6m");
        forger = std::make_unique<StoreNginx>(dir.path() / "forger", "1m");
        ASSERT_TRUE(site->ok() && forger->ok());
        cache = dir.file("cache");
        fs::create_directories(cache);
        log = std::make_unique<store_test::LogCapture>(dir.file("store.log"));
    }
    BrowserOptions opts(StoreNginx& n, const std::string& path, uint64_t id) {
        BrowserOptions o;
        o.port = n.port();
        o.path = path;
        o.id = std::to_string(id);
        return o;
    }
    bool entries_gone(Store& s) {
        return tarvo_test::wait_until([&] { return store_ctrl_entries(s.base()) == 0; },
                                      std::chrono::seconds(60));
    }
};

TEST_F(CacheIdentity, TheVideoGetsExactlyItsOwnBytesWhateverTheForgerLeft) {
    const int64_t size = 8 * kMiB;
    uint32_t seed = 40;
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // A video of its own per case: this run's record of where a cache
        // file came from must not carry over from the case before.
        const std::string video = pattern_bytes(size, ++seed);
        const uint64_t id = id_of(video);
        std::string bad = pattern_bytes(size, seed + 100);
        if (c.forged_head)
            forge(bad, id);
        else
            bad.replace(0, 102400, video, 0, 102400);
        ASSERT_EQ(id_of(bad), id);
        ASSERT_NE(bad, video);
        write_file(site->root() / "video.flv", video);
        write_file(forger->root() / "video.flv", bad);
        const std::string final_path = cache_path(cache, std::to_string(id));

        Store store(cache);
        std::unique_ptr<Browser> first;
        if (c.how == Forger::LeftByEarlierRun) {
            write_file(final_path, bad);
        } else {
            first = std::make_unique<Browser>(store, opts(*forger, "/slow/video.flv", id));
            first->start();
            if (c.how == Forger::FetchedEarlier) {
                ASSERT_TRUE(first->wait_done(120));
                ASSERT_TRUE(entries_gone(store));
                ASSERT_TRUE(read_file(final_path) == bad);
            } else {
                ASSERT_TRUE(
                    tarvo_test::wait_until([&] { return store_ctrl_entries(store.base()) == 1; }));
            }
        }
        Browser b(store, opts(*site, "/files/video.flv", id));
        b.start();
        ASSERT_TRUE(b.wait_done(120));
        EXPECT_EQ(b.result(), 0);
        EXPECT_TRUE(b.body() == video) << "the video's browser got other bytes";
        if (first != nullptr) {
            ASSERT_TRUE(first->wait_done(120));
            EXPECT_TRUE(first->body() == bad) << "the forger's own browser got other bytes";
        }
        ASSERT_TRUE(entries_gone(store));
        // Once nothing runs, the next fetch of the video is served right and
        // leaves the video's bytes in the cache.
        Browser again(store, opts(*site, "/files/video.flv", id));
        again.start();
        ASSERT_TRUE(again.wait_done(120));
        EXPECT_TRUE(again.body() == video);
        ASSERT_TRUE(entries_gone(store));
        EXPECT_TRUE(read_file(final_path) == video) << "the cache kept the forger's bytes";
    }
}

// A finished file of an earlier run that is the video is confirmed with a few
// small ranges from the origin and served; nothing else is fetched again.
TEST_F(CacheIdentity, TheSameVideoFromAnEarlierRunIsConfirmedWithSmallSamples) {
    const int64_t size = 4 * kMiB;
    const std::string video = pattern_bytes(size, 43);
    const uint64_t id = id_of(video);
    write_file(site->root() / "video.flv", video);
    const std::string final_path = cache_path(cache, std::to_string(id));
    write_file(final_path, video);
    {
        Store store(cache);
        Browser b(store, opts(*site, "/files/video.flv", id));
        b.start();
        ASSERT_TRUE(b.wait_done(120));
        EXPECT_TRUE(b.body() == video);
        ASSERT_TRUE(entries_gone(store));
    }
    EXPECT_TRUE(read_file(final_path) == video);
    int probes = 0;
    for (const auto& h : site->hits()) {
        if (h.range == "-") continue;  // the browser's own request, closed after the prefetch
        EXPECT_EQ(h.status, 206);
        EXPECT_EQ(h.bytes, 4096) << h.range;
        probes++;
    }
    EXPECT_EQ(probes, 3);
    EXPECT_EQ(log->count("confirmed by origin"), 1) << log->text();
}

}  // namespace
