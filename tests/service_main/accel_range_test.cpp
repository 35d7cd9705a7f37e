// A media element's ranged exchanges: the forms of Range and Content-Range
// understood and the container a body is kept as (which ranged answers are
// diverted is in accel_test.cpp, beside the Range-less decision).
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace
