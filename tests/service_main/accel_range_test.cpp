// A media element's ranged exchanges: the forms of Range and Content-Range
// understood, the container a body is kept as and the cache file's name it
// gives (which ranged answers are diverted is in accel_test.cpp, beside the
// Range-less decision).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "acl_vstream.h"
#include "http_accel.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "p2p_resource.h"
#include "platform/fd_file.h"
#include "store/store_container.h"
#include "store_http/http_client.h"
#include "store_http/http_ctrl.h"
#include "store_http/http_range.h"
#include "test_support.h"

namespace {

// Table for http_range_single. It accepts a single range, either open ("N-", with last reported as
// -1) or closed ("N-M" with N not above M). It ignores the case of the unit and spaces around the
// parts. It refuses suffix ranges, lists, other units, a missing "=", empty or non-numeric bounds,
// and numbers that do not fit in int64_t.
TEST(RangeHeader, OneOpenOrClosedRangeOnly) {
    struct Case {
        const char* value;
        // ok is the expected return value; first and last are compared only when ok is 1, so
        // refused rows leave them zero.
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
        // Both outputs start at -7, so a parser that returned 1 without writing them fails the
        // row; for "bytes=0-" last must be overwritten with -1.
        int64_t first = -7, last = -7;
        ASSERT_EQ(http_range_single(c.value, &first, &last), c.ok);
        if (c.ok) {
            EXPECT_EQ(first, c.first);
            EXPECT_EQ(last, c.last);
        }
    }
    int64_t a = 0, b = 0;
    // A null header value must also return 0.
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

// Table for store_container_ext, which names a container from the first body bytes. It gives mp4
// for "ftyp" after a four-byte size and webm for the EBML header. It gives ts when 0x47 starts
// every 188-byte packet present and at least two packets begin. Otherwise, including FLV, cut
// signatures and empty input, it returns null.
TEST(ContainerSniff, ExtensionByTheFirstBytes) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* ext;  // null: none known (the store keeps "flv")
    };
    // Three packets of zeros with 0x47 at offsets 0, 188 and 376; 189 bytes already hold two
    // packet starts, which is why "TS two packets" passes and 188 bytes do not.
    std::string ts(3 * 188, '\0');
    ts[0] = ts[188] = ts[376] = 0x47;
    std::string ts_broken = ts;
    // Clearing the third packet's first byte makes the whole sample refused, so each packet start
    // within the data is checked, not just the first two.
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

}  // namespace

namespace {

// The cache file's name as the job makes it from the first body bytes: the
// container's extension, or ".flv"; a video already stored or begun under
// ".flv" keeps that name.
TEST(CacheFileName, ContainerExtensionUnlessStoredAsFlvBefore) {
    // kLen is 2 << 20 = 2097152, the declared Content-Length; resource_id_build takes it together
    // with the first bytes, so the id depends on both.
    constexpr int64_t kLen = 2 << 20;
    std::string ts(HTTP_ACCEL_FIRST_DLEN, '\0');
    // A TS head filling the whole first-data sample, with 0x47 at each STORE_TS_PACKET step.
    for (std::size_t at = 0; at < ts.size(); at += STORE_TS_PACKET) ts[at] = 0x47;
    struct Case {
        const char* name;
        std::string head;
        // Files made first decide the name: ".flv" for a finished one, ".flv.part" for one begun.
        const char* legacy;  // a file made first: "" none, else its suffix after the id
        const char* ext;
    };
    const std::vector<Case> cases = {
        {"MP4",
         std::string("\0\0\0\x20"
                     "ftypisom",
                     12),
         "", ".mp4"},
        {"WebM", std::string("\x1a\x45\xdf\xa3", 4), "", ".webm"},
        {"MPEG-TS", ts, "", ".ts"},
        {"FLV", std::string("FLV\x01\x05\0\0\0\x09", 9), "", ".flv"},
        {"unknown bytes", "plain bytes", "", ".flv"},
        {"MP4 stored as .flv",
         std::string("\0\0\0\x20"
                     "ftypmp42",
                     12),
         ".flv", ".flv"},
        {"MP4 begun as .flv",
         std::string("\0\0\0\x20"
                     "ftypM4V ",
                     12),
         ".flv.part", ".flv"},
    };
    tarvo_test::TempDir dir;
    HTTP_CTRL* hc = http_ctrl_create(nullptr, dir.folder().c_str(), "", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The head is padded with pattern bytes and then cut to HTTP_ACCEL_FIRST_DLEN, so the id
        // is computed on exactly the bytes the client reads first; the TS head already fills that
        // length, so its padding is cut away entirely.
        std::string body = c.head + tarvo_test::pattern_bytes(HTTP_ACCEL_FIRST_DLEN, 7);
        body.resize(HTTP_ACCEL_FIRST_DLEN);
        uint64_t id = 0;
        // The expected path needs the client's id, so the test derives it from the same first
        // bytes and length.
        ASSERT_EQ(resource_id_build(body.data(), static_cast<int>(body.size()), kLen, &id), 0);
        const std::string base = dir.folder() + std::to_string(id);
        // An earlier file under id + ".flv" or ".flv.part" makes the MP4 rows expect ".flv" in
        // place of ".mp4".
        if (c.legacy[0] != '\0') tarvo_test::write_file(base + c.legacy, "earlier");
        // The upstream file holds the body the client reads as the server's answer.
        tarvo_test::write_file(dir.file("upstream"), body);

        HTTP_HDR_REQ* req = http_hdr_req_new();
        http_hdr_append_entry(&req->hdr, http_hdr_entry_new("GET /v/clip HTTP/1.1"));
        http_hdr_append_entry(&req->hdr, http_hdr_entry_build("Host", "video.example"));
        ASSERT_EQ(http_hdr_req_parse_all(req), 0);
        HTTP_HDR_RES* res = http_hdr_res_new();
        http_hdr_append_entry(&res->hdr, http_hdr_entry_new("HTTP/1.1 200 OK"));
        http_hdr_append_entry(&res->hdr,
                              http_hdr_entry_build("Content-Length", std::to_string(kLen).c_str()));
        http_hdr_append_entry(&res->hdr, http_hdr_entry_build("Content-Type", "video/mp4"));
        ASSERT_EQ(http_hdr_res_parse(res), 0);
        // The client stream writes to the file "browser" and the server stream reads "upstream".
        // req and res go into the argument and are not freed on their own here;
        // http_accel_free_arg at the end of each round releases it all.
        auto* arg = new HTTP_ACCEL_ARG{
            acl_vstream_fopen(dir.file("browser").c_str(), platform::FD_WRITE | platform::FD_CREATE,
                              0600, 8192),
            acl_vstream_fopen(dir.file("upstream").c_str(), platform::FD_READ, 0600, 8192), req,
            res, nullptr};
        ASSERT_NE(arg->client, nullptr);
        ASSERT_NE(arg->server, nullptr);
        // http_client_new reads the first HTTP_ACCEL_FIRST_DLEN bytes and picks the cache path,
        // which is checked straight after.
        HTTP_CLIENT* client = http_client_new(hc, arg, 5, HTTP_ACCEL_FIRST_DLEN, HTTP_ACCEL_EXT);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(std::string(client->client.path), base + c.ext);
        http_client_free(client);
        arg->server->context = nullptr;
        http_accel_free_arg(arg);
    }
    http_ctrl_free(hc);
}

}  // namespace
