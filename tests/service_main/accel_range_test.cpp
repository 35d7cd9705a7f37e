// A media element's ranged exchanges: the forms of Range and Content-Range
// understood, the container a body is kept as, and which ranged answers are
// diverted (the whole resource as "bytes=0-", a seek into a kept resource)
// with the setting on, and none with it off.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "accel_seek.h"
#include "http_accel.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "p2p_resource.h"
#include "store/store_container.h"
#include "store_http/http_range.h"

namespace {

TEST(RangeHeader, OneOpenOrClosedRangeOnly) {
    struct Case {
        const char* value;
        int ok;
        int64_t first, last;
    };
    const std::vector<Case> cases = {
        {"bytes=0-", 1, 0, -1},
        {"bytes=1048576-", 1, 1048576, -1},
        {"bytes=100-199", 1, 100, 199},
        {"bytes=5-5", 1, 5, 5},
        {"BYTES=7-", 1, 7, -1},
        {" bytes = 7 - 9 ", 1, 7, 9},
        {"bytes=-500", 0, 0, 0},          // suffix
        {"bytes=0-99,200-299", 0, 0, 0},  // several ranges
        {"bytes=0-,", 0, 0, 0},
        {"bytes=9-5", 0, 0, 0},  // reversed
        {"items=0-", 0, 0, 0},
        {"bytes 0-", 0, 0, 0},
        {"bytes=", 0, 0, 0},
        {"bytes=x-", 0, 0, 0},
        {"bytes=99999999999999999999-", 0, 0, 0},  // beyond 63 bits
        {"", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int64_t first = -7, last = -7;
        ASSERT_EQ(http_range_single(c.value, &first, &last), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
    int64_t a = 0, b = 0;
    EXPECT_EQ(http_range_single(nullptr, &a, &b), 0);
}

TEST(RangeHeader, ContentRangeOfAnAnswer) {
    struct Case {
        const char* value;
        int ok;
        int64_t first, last, total;
    };
    const std::vector<Case> cases = {
        {"bytes 0-1048575/1048576", 1, 0, 1048575, 1048576},
        {"bytes 500-999/*", 1, 500, 999, -1},
        {"Bytes  7-7/8", 1, 7, 7, 8},
        {"bytes 0-8/8", 0, 0, 0, 0},  // last byte past the length
        {"bytes 9-5/10", 0, 0, 0, 0},
        {"bytes */10", 0, 0, 0, 0},  // an unsatisfied range states none
        {"bytes 0-5", 0, 0, 0, 0},
        {"bytes=0-5/10", 0, 0, 0, 0},
        {"bytes 0-5/10 junk", 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        int64_t first = 0, last = 0, total = 0;
        ASSERT_EQ(http_range_content(c.value, &first, &last, &total), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
            EXPECT_EQ(total, c.total);
        }
    }
}

TEST(ContainerSniff, ExtensionByTheFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* ext;  // null: none known (the store keeps "flv")
    };
    std::string ts(3 * 188, '\0');
    ts[0] = ts[188] = ts[376] = 0x47;
    std::string ts_broken = ts;
    ts_broken[376] = 0x00;
    const std::vector<Case> cases = {
        {"MP4 ftyp box",
         std::string("\0\0\0\x20"
                     "ftypisom",
                     12),
         "mp4"},
        {"M4V ftyp box",
         std::string("\0\0\0\x1c"
                     "ftypM4V ",
                     12),
         "mp4"},
        {"ftyp too short",
         std::string("\0\0\0\x20"
                     "fty",
                     7),
         nullptr},
        {"moov first",
         std::string("\0\0\0\x20"
                     "moov",
                     8),
         nullptr},
        {"WebM EBML header", std::string("\x1a\x45\xdf\xa3\x9f\x42\x86\x81", 8), "webm"},
        {"EBML cut", std::string("\x1a\x45\xdf", 3), nullptr},
        {"TS three packets", ts, "ts"},
        {"TS two packets", ts.substr(0, 189), "ts"},
        {"TS one packet only", ts.substr(0, 188), nullptr},
        {"TS lost sync", ts_broken, nullptr},
        {"FLV", std::string("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13), nullptr},
        {"empty", std::string(), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const char* got = store_container_ext(c.bytes.data(), c.bytes.size());
        if (c.ext == nullptr)
            EXPECT_EQ(got, nullptr);
        else
            EXPECT_STREQ(got, c.ext);
    }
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

constexpr int64_t kTotal = 4 << 20;

HTTP_HDR_REQ* ranged_request(const Ranged& c) {
    HTTP_HDR_REQ* req = http_hdr_req_new();
    http_hdr_append_entry(&req->hdr, http_hdr_entry_new("GET /v/clip.mp4 HTTP/1.1"));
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

class RangedDecision : public ::testing::Test {
  protected:
    void SetUp() override {
        saved_left_ = g_client.space_left.load();
        saved_free_ = g_client.disk_free_space.load();
        g_client.space_left = 1ULL << 40;
        g_client.disk_free_space = 1ULL << 40;
        accel_seek_clear();
    }
    void TearDown() override {
        http_accel_set_range(0);
        accel_seek_clear();
        g_client.space_left = saved_left_;
        g_client.disk_free_space = saved_free_;
    }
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

  private:
    uint64_t saved_left_ = 0;
    uint64_t saved_free_ = 0;
};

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
    g_client.disk_free_space = 1 << 20;
    EXPECT_EQ(decide(cases[0]), 0);  // no room
}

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
        if (c.on && std::string(c.range) != "bytes=0-") {
            EXPECT_EQ(item.id, "123");
            EXPECT_EQ(item.path, "/cache/123.mp4");
        }
    }
}

TEST_F(RangedDecision, AnAnswerWithoutValidatorsIsNeverKeptForSeeks) {
    keep(nullptr);
    http_accel_set_range(1);
    EXPECT_EQ(decide({"", "bytes=100-199", 206, "bytes 100-199/4194304", 100, nullptr, 0}), 0);
}

TEST_F(RangedDecision, RangeLessAnswersAsAlways) {
    http_accel_set_range(1);
    EXPECT_EQ(decide({"", nullptr, 200, nullptr, kTotal, nullptr, 1}), 1);
    EXPECT_EQ(decide({"", nullptr, 200, nullptr, 1048575, nullptr, 0}), 0);
}

}  // namespace
