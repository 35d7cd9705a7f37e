// Which exchanges the service diverts to the store (with a Range header too,
// when accel_range is on), and the FLV header test.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "accel_seek.h"
#include "http_accel.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "p2p_resource.h"

namespace {

// One request and answer pair with the http_accel_can_hook result expected for it. range adds
// "Range: bytes=0-" to the request, and diverted is 1 or 0.
struct Exchange {
    const char* name;
    const char* method;
    int status;
    int64_t length;  // -1: no Content-Length
    bool content_type;
    bool range;
    int diverted;
};

// Builds a request with the row's method, a fixed .flv path and Host, then parses it. EXPECT_EQ is
// used because gtest's ASSERT macros need a function returning void.
HTTP_HDR_REQ* make_request(const Exchange& c) {
    HTTP_HDR_REQ* req = http_hdr_req_new();
    std::string line = std::string(c.method) + " /v/clip.flv HTTP/1.1";
    http_hdr_append_entry(&req->hdr, http_hdr_entry_new(line.c_str()));
    http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Host", "video.example"));
    if (c.range) http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Range", "bytes=0-"));
    EXPECT_EQ(http_hdr_req_parse_all(req), 0);
    return req;
}

// Only the status number matters to the decision, so the reason phrase is arbitrary.
// Content-Length and Content-Type are added only as the row asks.
HTTP_HDR_RES* make_response(const Exchange& c) {
    HTTP_HDR_RES* res = http_hdr_res_new();
    std::string line = "HTTP/1.1 " + std::to_string(c.status) + " Whatever";
    http_hdr_append_entry(&res->hdr, http_hdr_entry_new(line.c_str()));
    if (c.length >= 0)
        http_hdr_append_entry(
            &res->hdr, http_hdr_entry_build("Content-Length", std::to_string(c.length).c_str()));
    if (c.content_type)
        http_hdr_append_entry(&res->hdr, http_hdr_entry_build("Content-Type", "video/x-flv"));
    EXPECT_EQ(http_hdr_res_parse(res), 0);
    return res;
}

// Fixture that raises g_client's quota left and free disk space to 1 TiB, so only the headers
// decide. It restores them afterwards because g_client is global state shared by every test.
class AccelDecision : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_left_ = g_client.space_left.load();
        saved_free_ = g_client.disk_free_space.load();
        g_client.space_left = 1ULL << 40;
        g_client.disk_free_space = 1ULL << 40;
    }
    void TearDown() override {
        g_client.space_left = saved_left_;
        g_client.disk_free_space = saved_free_;
    }

    // Builds both headers, asks http_accel_can_hook, and frees them, so each row starts from fresh
    // headers.
    int decide(const Exchange& c) {
        HTTP_HDR_REQ* req = make_request(c);
        HTTP_HDR_RES* res = make_response(c);
        int r = http_accel_can_hook(req, res);
        http_hdr_res_free(res);
        http_hdr_req_free(req);
        return r;
    }

    uint64_t saved_left_ = 0;
    uint64_t saved_free_ = 0;
};

// Rows with the minimum length of 1048576 bytes are diverted, but 1048575 is not. Content-Length
// and Content-Type are both needed. HEAD is refused in any case of letters. Statuses 301 through
// 499 are refused while 200 and 300 pass. The Range row expects 0 because this fixture never calls
// http_accel_set_range(1).
TEST_F(AccelDecision, TableOfExchanges) {
    const Exchange cases[] = {
        {"exactly the minimum", "GET", 200, 1048576, true, false, 1},
        {"one byte short", "GET", 200, 1048575, true, false, 0},
        {"large", "GET", 200, 50LL << 20, true, false, 1},
        {"no length", "GET", 200, -1, true, false, 0},
        {"no Content-Type", "GET", 200, 1048576, false, false, 0},
        {"request with Range", "GET", 200, 1048576, true, true, 0},
        {"HEAD", "HEAD", 200, 1048576, true, false, 0},
        {"head in lower case", "head", 200, 1048576, true, false, 0},
        {"302", "GET", 302, 1048576, true, false, 0},
        {"301 first refused status", "GET", 301, 1048576, true, false, 0},
        {"499 last refused status", "GET", 499, 1048576, true, false, 0},
        {"300 still diverted", "GET", 300, 1048576, true, false, 1},
    };
    for (const Exchange& c : cases) EXPECT_EQ(decide(c), c.diverted) << c.name;
}

// The length must be strictly below both limits. At a quota of 10485760 for a 10485760-byte body
// the answer is 0, and likewise for free disk space. With 10485761 bytes free it becomes 1.
TEST_F(AccelDecision, NotDivertedWithoutRoomInTheCacheOrOnDisk) {
    const Exchange big = {"big", "GET", 200, 10LL << 20, true, false, 0};
    g_client.space_left = 10ULL << 20;  // the length must stay below the quota left
    EXPECT_EQ(decide(big), 0);
    g_client.space_left = 1ULL << 40;
    g_client.disk_free_space = 10ULL << 20;
    EXPECT_EQ(decide(big), 0);
    g_client.disk_free_space = (10ULL << 20) + 1;
    EXPECT_EQ(decide(big), 1);
}

// Table for flv_head_ok over 13-byte headers: "FLV", a version byte, a flags byte and eight bytes.
// The flags bytes 0x05, 0x04 and 0x01 pass; 0x00 and 0x02 fail. A changed signature, 12 bytes or
// an empty buffer also fail.
TEST(FlvHead, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        int ok;
    };
    const std::string tail(8, '\0');  // header offset and first tag size
    const Case cases[] = {
        {"audio and video", std::string("FLV\x01\x05", 5) + tail, 1},
        {"audio only", std::string("FLV\x01\x04", 5) + tail, 1},
        {"video only", std::string("FLV\x01\x01", 5) + tail, 1},
        {"no streams", std::string("FLV\x01\x00", 5) + tail, 0},
        {"unknown flag", std::string("FLV\x01\x02", 5) + tail, 0},
        {"other signature", std::string("FLW\x01\x05", 5) + tail, 0},
        {"one byte short", std::string("FLV\x01\x05", 5) + tail.substr(1), 0},
        {"empty", std::string(), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(flv_head_ok(c.bytes.data(), static_cast<int>(c.bytes.size())), c.ok) << c.name;
}

struct Ranged {
    const char* name;
    const char* range;  // request's Range, null: none
    int status;
    const char* content_range;  // null: none
    int64_t length;             // Content-Length
    const char* etag;           // null: none
    int on;                     // diverted with accel_range=1
};

// kTotal is 4 << 20 = 4194304, so a whole-resource answer reads "bytes 0-4194303/4194304".
constexpr int64_t kTotal = 4 << 20;

HTTP_HDR_REQ* ranged_request(const Ranged& c) {
    HTTP_HDR_REQ* req = http_hdr_req_new();
    http_hdr_append_entry(&req->hdr, http_hdr_entry_new("GET /v/clip.mp4 HTTP/1.1"));
    // The host is in mixed case while keep() remembers "video.example/v/clip.mp4", and the seek
    // rows still expect hits, so the lookup must not depend on the host's case.
    http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Host", "Video.Example"));
    if (c.range != nullptr)
        http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Range", c.range));
    EXPECT_EQ(http_hdr_req_parse_all(req), 0);
    return req;
}

HTTP_HDR_RES* ranged_answer(const Ranged& c) {
    HTTP_HDR_RES* res = http_hdr_res_new();
    std::string line = "HTTP/1.1 " + std::to_string(c.status) + " Whatever";
    http_hdr_append_entry(&res->hdr, http_hdr_entry_new(line.c_str()));
    http_hdr_append_entry(&res->hdr,
                          http_hdr_entry_build("Content-Length", std::to_string(c.length).c_str()));
    http_hdr_append_entry(&res->hdr, http_hdr_entry_build("Content-Type", "video/mp4"));
    if (c.content_range != nullptr)
        http_hdr_append_entry(&res->hdr, http_hdr_entry_build("Content-Range", c.content_range));
    if (c.etag != nullptr) http_hdr_append_entry(&res->hdr, http_hdr_entry_build("ETag", c.etag));
    EXPECT_EQ(http_hdr_res_parse(res), 0);
    return res;
}

// The ranged decision: the setting on or off, and what the store keeps.
class RangedDecision : public AccelDecision {
  protected:
    // accel_seek_clear empties the remembered resources so each test starts with none. TearDown
    // also turns the ranged setting back to 0 so later AccelDecision tests see it off.
    void SetUp() override {
        AccelDecision::SetUp();
        accel_seek_clear();
    }
    void TearDown() override {
        http_accel_set_range(0);
        accel_seek_clear();
        AccelDecision::TearDown();
    }
    // Hides the base decide. When item is given, http_accel_range_kind fills it from the same
    // headers after the decision.
    static int decide(const Ranged& c, ACCEL_SEEK_ITEM* item = nullptr) {
        HTTP_HDR_REQ* req = ranged_request(c);
        HTTP_HDR_RES* res = ranged_answer(c);
        int r = http_accel_can_hook(req, res);
        if (item != nullptr) http_accel_range_kind(req, res, item);
        http_hdr_res_free(res);
        http_hdr_req_free(req);
        return r;
    }
    // The store keeps the resource of the URL (as a download of it does).
    static void keep(const char* etag) {
        // A whole 206 answer for 4194304 bytes with the given ETag; accel_seek_remember returns 0
        // with an ETag and -1 without one.
        Ranged whole = {"", "bytes=0-", 206, "bytes 0-4194303/4194304", kTotal, etag, 1};
        HTTP_HDR_RES* res = ranged_answer(whole);
        ACCEL_SEEK_ITEM item;
        item.id = "123";
        item.path = "/cache/123.mp4";
        item.length = kTotal;
        item.caption = "page";
        EXPECT_EQ(accel_seek_remember("video.example/v/clip.mp4", res, item), etag ? 0 : -1);
        http_hdr_res_free(res);
    }
};

// With the setting off every row gives 0. With it on, only "bytes=0-" answered 206 is diverted,
// and only when the Content-Range covers the whole known total, matches Content-Length and reaches
// 1048576 bytes. An ETag is not needed here.
TEST_F(RangedDecision, WholeResourceAsARange) {
    const std::vector<Ranged> cases = {
        {"bytes=0- answered whole", "bytes=0-", 206, "bytes 0-4194303/4194304", kTotal, "\"e\"", 1},
        {"without validators too", "bytes=0-", 206, "bytes 0-4194303/4194304", kTotal, nullptr, 1},
        {"exactly the minimum", "bytes=0-", 206, "bytes 0-1048575/1048576", 1048576, nullptr, 1},
        {"one byte short", "bytes=0-", 206, "bytes 0-1048574/1048575", 1048575, nullptr, 0},
        {"answered 200", "bytes=0-", 200, nullptr, kTotal, nullptr, 0},
        {"answered in part", "bytes=0-", 206, "bytes 0-1048575/4194304", 1048576, nullptr, 0},
        {"length unknown", "bytes=0-", 206, "bytes 0-4194303/*", kTotal, nullptr, 0},
        {"length and range disagree", "bytes=0-", 206, "bytes 0-4194303/4194304", 100, nullptr, 0},
        {"a closed range from 0", "bytes=0-4194303", 206, "bytes 0-4194303/4194304", kTotal,
         nullptr, 0},
        {"a later range, nothing kept", "bytes=1048576-", 206, "bytes 1048576-4194303/4194304",
         3145728, "\"e\"", 0},
        {"suffix", "bytes=-500", 206, "bytes 4193804-4194303/4194304", 500, nullptr, 0},
        {"several ranges", "bytes=0-,5-9", 206, "bytes 0-4194303/4194304", kTotal, nullptr, 0},
    };
    for (const Ranged& c : cases) {
        SCOPED_TRACE(c.name);
        http_accel_set_range(0);
        EXPECT_EQ(decide(c), 0);  // off: any Range is relayed as it always was
        http_accel_set_range(1);
        EXPECT_EQ(decide(c), c.on);
    }
    http_accel_set_range(1);
    // 1048576 bytes free is below the 4194304-byte length, so even the first row is refused.
    g_client.disk_free_space = 1 << 20;
    EXPECT_EQ(decide(cases[0]), 0);  // no room
}

// After keep("\"v1\""), a ranged 206 answer is diverted only when the ETag and total match what
// was kept and the Content-Range starts where the request asked. A closed range past the end
// counts when the answer clips it to 4194303.
TEST_F(RangedDecision, SeeksIntoAKeptResourceOnlyWhenTheAnswerIsTheSame) {
    keep("\"v1\"");
    const std::vector<Ranged> cases = {
        {"open range", "bytes=3355443-", 206, "bytes 3355443-4194303/4194304", 838861, "\"v1\"", 1},
        {"closed range", "bytes=100-199", 206, "bytes 100-199/4194304", 100, "\"v1\"", 1},
        {"closed past the end", "bytes=4194300-9999999", 206, "bytes 4194300-4194303/4194304", 4,
         "\"v1\"", 1},
        {"from the start again", "bytes=0-", 206, "bytes 0-4194303/4194304", kTotal, "\"v1\"", 1},
        {"another version", "bytes=100-199", 206, "bytes 100-199/4194304", 100, "\"v2\"", 0},
        {"validator dropped", "bytes=100-199", 206, "bytes 100-199/4194304", 100, nullptr, 0},
        {"another length", "bytes=100-199", 206, "bytes 100-199/4194305", 100, "\"v1\"", 0},
        {"another range answered", "bytes=100-199", 206, "bytes 0-99/4194304", 100, "\"v1\"", 0},
        {"answered 200", "bytes=100-199", 200, nullptr, kTotal, "\"v1\"", 0},
        {"suffix", "bytes=-500", 206, "bytes 4193804-4194303/4194304", 500, "\"v1\"", 0},
        {"several ranges", "bytes=1-2,5-9", 206, "bytes 1-2/4194304", 2, "\"v1\"", 0},
    };
    http_accel_set_range(1);
    for (const Ranged& c : cases) {
        SCOPED_TRACE(c.name);
        ACCEL_SEEK_ITEM item;
        EXPECT_EQ(decide(c, &item), c.on);
        // The item check is skipped for "bytes=0-", which takes the whole-resource path; seek rows
        // must carry the kept id and path.
        if (c.on && std::string(c.range) != "bytes=0-") {
            EXPECT_EQ(item.id, "123");
            EXPECT_EQ(item.path, "/cache/123.mp4");
        }
    }
}

TEST_F(RangedDecision, AnAnswerWithoutValidatorsIsNeverKeptForSeeks) {
    // keep(nullptr) expects remembering to fail, so nothing is stored for the seek to find.
    keep(nullptr);
    http_accel_set_range(1);
    EXPECT_EQ(decide({"", "bytes=100-199", 206, "bytes 100-199/4194304", 100, nullptr, 0}), 0);
}

// With the setting on, Range-less answers keep the 1048576-byte minimum.
TEST_F(RangedDecision, RangeLessAnswersAsAlways) {
    http_accel_set_range(1);
    EXPECT_EQ(decide({"", nullptr, 200, nullptr, kTotal, nullptr, 1}), 1);
    EXPECT_EQ(decide({"", nullptr, 200, nullptr, 1048575, nullptr, 0}), 0);
}

}  // namespace
