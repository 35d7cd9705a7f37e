// res_list.dat's records as bytes: what the encoder writes field by field,
// and what the decoder makes of whole, short and damaged input.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "resource_fixture.h"
#include "resource_list_codec.h"

using resource_test::record_bytes;

namespace {

// Checks the encoder and decoder of res_list.dat records byte by byte. Each record is a 16-byte
// hex id padded with NULs, a 4-byte size stored low byte first, a 2-byte path length stored low
// byte first, and then the path. item builds the inputs, and decode_all drives
// resource_list_decode across a whole buffer through one shared position. Step, with its
// operator== and PrintTo, lets gtest compare and print whole sequences of decoder answers. The
// last test encodes several items into one buffer and expects them back unchanged.
P2P_RESOURCE_ITEM item(std::uint64_t id, std::uint64_t size, const std::string& path) {
    P2P_RESOURCE_ITEM it;
    it.id = id;
    it.size = size;
    it.file_path = path;
    return it;
}

// In the first case "ABCDEF" takes 6 of the id's 16 bytes, so 10 NULs follow; size 7 fills four
// bytes, and the length 8 is the byte count of "/c/a.flv". A sixteen-digit id fills the field with
// no NUL, 0x100000005 keeps only 5, and a 301-byte path is cut to its first 260 bytes.
TEST(ResourceListCodec, EncodesIdSizeLengthAndPathInThatOrder) {
    struct Case {
        const char* name;
        P2P_RESOURCE_ITEM in;
        std::string want;
    };
    const std::string long_path = "/" + std::string(300, 'p');
    const Case cases[] = {
        {"short id NUL padded", item(0xABCDEF, 7, "/c/a.flv"),
         std::string("ABCDEF") + std::string(10, '\0') + std::string("\x07\0\0\0", 4) +
             std::string("\x08\0", 2) + "/c/a.flv"},
        {"sixteen digits", item(0xCAA717168609F281ULL, 0x12345678, "/x"),
         std::string("CAA717168609F281") + "\x78\x56\x34\x12" + std::string("\x02\0", 2) + "/x"},
        {"size keeps its low 32 bits", item(1, 0x100000005ULL, "/y"), record_bytes("1", 5, "/y")},
        {"path cut to 260 bytes", item(2, 1, long_path),
         record_bytes("2", 1, long_path.substr(0, 260))},
        {"id 0", item(0, 0, "/z"), record_bytes("0", 0, "/z")},
    };
    for (const Case& c : cases) {
        // Starting from non-empty text shows that the encoder appends to *out; the round-trip test
        // relies on this to build one buffer from several items.
        std::string out = "prefix";
        resource_list_encode(c.in, &out);
        EXPECT_EQ(out, "prefix" + c.want) << c.name;  // appended, never replaced
    }
}

// One decoder answer: the read, and for a record its id, size and path.
struct Step {
    // Zero and empty defaults mean "not filled". decode_all sets id, size and path only for a
    // record, while path_len comes from the decoder for every answer, so error steps are compared
    // against the length the decoder reported.
    Step(ResourceListRead r, std::uint64_t i = 0, std::uint64_t s = 0, std::string p = "",
         std::size_t n = 0)
        : read(r), id(i), size(s), path(std::move(p)), path_len(n) {}
    ResourceListRead read;
    std::uint64_t id;
    std::uint64_t size;
    std::string path;
    std::size_t path_len;
};

// Calls the decoder again and again with the same pos, which the decoder moves past each record it
// consumes. The loop goes on after record and after bad_id, since a bad id skips only that record,
// and stops after any other answer, so end or an error is always the last step.
std::vector<Step> decode_all(const std::string& bytes) {
    std::vector<Step> steps;
    std::size_t pos = 0;
    for (;;) {
        P2P_RESOURCE_ITEM it;
        Step s(ResourceListRead::end);
        s.read = resource_list_decode(bytes, &pos, &it, &s.path_len);
        if (s.read == ResourceListRead::record) {
            s.id = it.id;
            s.size = it.size;
            s.path = it.file_path;
            // Decoded records never carry a caption, because the record layout has no field for
            // one.
            EXPECT_FALSE(it.has_caption);
        }
        steps.push_back(s);
        if (s.read != ResourceListRead::record && s.read != ResourceListRead::bad_id) break;
    }
    return steps;
}

bool operator==(const Step& a, const Step& b) {
    return a.read == b.read && a.id == b.id && a.size == b.size && a.path == b.path &&
           a.path_len == b.path_len;
}

void PrintTo(const Step& s, std::ostream* os) {
    *os << "{read " << static_cast<int>(s.read) << ", id " << s.id << ", size " << s.size
        << ", path '" << s.path << "', len " << s.path_len << "}";
}

// Record a is 16+4+2+8 = 30 bytes. Cutting b after 15 bytes stops inside its 16-byte id, which
// reads as a plain end. After 19 bytes the cut falls 3 bytes into the size, after 21 one byte into
// the length, and after 25 three bytes into the path, where the decoder still reports the
// announced length 8.
TEST(ResourceListCodec, DecodesWholeShortAndDamagedInput) {
    using R = ResourceListRead;
    const std::string a = record_bytes("1A", 100, "/c/a.flv");
    const Step rec_a{R::record, 0x1A, 100, "/c/a.flv", 8};
    const std::string b = record_bytes("2B", 200, "/c/b.flv");
    const Step rec_b{R::record, 0x2B, 200, "/c/b.flv", 8};
    const Step end{R::end};
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Step> want;
    };
    // Path lengths of 0 and of more than 260 are refused, and the length is reported. A path that
    // is only a NUL reads as empty_path, while a NUL inside a path ends it and path_len still
    // counts all 4 bytes. Ids are read as hex up to their first NUL, in either letter case.
    // Non-hex, empty or signed ids give bad_id with the record's path length, and decoding goes on
    // after them.
    const Case cases[] = {
        {"empty", "", {end}},
        {"two records", a + b, {rec_a, rec_b, end}},
        {"ends inside an id", a + b.substr(0, 15), {rec_a, end}},
        {"ends inside a size", a + b.substr(0, 19), {rec_a, {R::short_size}}},
        {"ends inside a path length", a + b.substr(0, 21), {rec_a, {R::short_path_len}}},
        {"ends inside a path", a + b.substr(0, 25), {rec_a, {R::short_path, 0, 0, "", 8}}},
        {"path length 0", a + record_bytes("2B", 1, "", 0) + b, {rec_a, {R::bad_path_len}}},
        {"path length 261",
         record_bytes("2B", 1, std::string(261, 'p')),
         {{R::bad_path_len, 0, 0, "", 261}}},
        {"path length 260",
         record_bytes("2B", 1, "/" + std::string(259, 'p')),
         {{R::record, 0x2B, 1, "/" + std::string(259, 'p'), 260}, end}},
        {"path only a NUL",
         record_bytes("2B", 1, std::string(1, '\0')) + b,
         {{R::empty_path, 0, 0, "", 1}}},
        {"NUL inside the path ends it",
         record_bytes("3", 1, std::string("/c\0x", 4)),
         {{R::record, 3, 1, "/c", 4}, end}},
        {"id in lower case with leading zeros",
         record_bytes("001a", 100, "/c/a.flv"),
         {rec_a, end}},
        {"text after the id's NUL",
         record_bytes(std::string("1A\0zz", 5), 100, "/c/a.flv"),
         {rec_a, end}},
        {"id not hex, skipped",
         record_bytes("zz", 1, "/c/z.flv") + b,
         {{R::bad_id, 0, 0, "", 8}, rec_b, end}},
        {"empty id, skipped",
         record_bytes("", 1, "/c/e.flv") + b,
         {{R::bad_id, 0, 0, "", 8}, rec_b, end}},
        {"signed id, skipped", record_bytes("-1", 1, "/c/m.flv"), {{R::bad_id, 0, 0, "", 8}, end}},
    };
    for (const Case& c : cases) EXPECT_EQ(decode_all(c.bytes), c.want) << c.name;
}

TEST(ResourceListCodec, EncodedRecordsDecodeToTheSameIdsSizesAndPaths) {
    // These are extremes: the largest id, the largest size that fits in 32 bits, a 260-byte path,
    // and non-ASCII bytes that must pass through unchanged.
    const std::vector<P2P_RESOURCE_ITEM> items = {
        item(1, 1, "/a"),
        item(0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFF, "/" + std::string(259, 'q')),
        item(0x10, 12345, "/cache/video one \xb2\xe2.flv"),
    };
    std::string bytes;
    for (const auto& it : items) resource_list_encode(it, &bytes);
    std::vector<Step> want;
    for (const auto& it : items)
        want.push_back(
            {ResourceListRead::record, it.id, it.size, it.file_path, it.file_path.size()});
    want.push_back({ResourceListRead::end});
    EXPECT_EQ(decode_all(bytes), want);
}

}  // namespace
