// res_list.dat: loading whole and damaged files, and what saving writes.
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <map>

#include "resource_fixture.h"

using resource_test::read_list_file;
using resource_test::record_bytes;

namespace {

// Writes past `bytes` bytes of any file fail with EFBIG while it lives.
class FileSizeLimit {
  public:
    // Saves the current limits, then ignores SIGXFSZ, so going past the limit makes the write fail
    // instead of the signal's default action ending the process. Only the soft limit is lowered;
    // the hard limit keeps its saved value.
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        old_signal_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    // Restores the saved limit first and the previous handler after it, so no later write runs
    // under the lowered limit with the signal's default action back in place.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, old_signal_);
    }

  private:
    rlimit saved_{};
    void (*old_signal_)(int) = nullptr;
};

// The names are sorted so that comparisons do not depend on the order of directory iteration.
std::vector<std::string> files_in(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class ResourceList : public resource_test::ResourceFixture {};

TEST_F(ResourceList, LoadingDamagedFilesKeepsTheRecordsBeforeTheDamage) {
    const std::string a = record_bytes("1A", 100, "/c/a.flv");
    const std::string b = record_bytes("2B", 200, "/c/b.flv");
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        int records;
    };
    // Record a is 30 bytes. A cut 9 bytes into the next id counts as the end of the file and
    // returns 0. Cuts inside the size, the length or the path, and path lengths of 0, 261 or a
    // bare NUL, return -1, yet the records read before them stay. A duplicate id keeps the first
    // record and drops the second without an error.
    const Case cases[] = {
        {"whole", a + b, 0, 2},
        {"ends inside an id", a + b.substr(0, 9), 0, 1},
        {"ends inside a size", a + b.substr(0, 18), -1, 1},
        {"ends inside a path length", a + b.substr(0, 21), -1, 1},
        {"ends inside a path", a + b.substr(0, 25), -1, 1},
        {"path length 0", a + record_bytes("2B", 1, "", 0) + b, -1, 1},
        {"path length 261", a + record_bytes("2B", 1, std::string(261, 'p')) + b, -1, 1},
        {"path length 260", a + record_bytes("2B", 1, "/" + std::string(259, 'p')), 0, 2},
        {"duplicate id", a + record_bytes("1A", 999, "/c/other.flv") + b, 0, 2},
        {"empty", "", 0, 0},
        {"path that is only a NUL", a + record_bytes("2B", 1, std::string(1, '\0')) + b, -1, 1},
    };
    for (const Case& c : cases) {
        // SetUp runs again for each case, so every case starts with an empty list and writes its
        // own file.
        SetUp();
        tarvo_test::write_file(list_file(), c.bytes);
        // The load runs with res_lock held, as does every underscore-prefixed load and save in
        // these tests.
        std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
        EXPECT_EQ(_load_resource_list(), c.result) << c.name;
        EXPECT_EQ(resource_count(), c.records) << c.name;
        P2P_RESOURCE_ITEM item;
        if (c.records > 0) {
            ASSERT_TRUE(resource_lookup(0x1A, &item)) << c.name;
            EXPECT_EQ(item.file_path, "/c/a.flv") << c.name;  // the first record stays
            EXPECT_EQ(item.size, 100u) << c.name;
            EXPECT_FALSE(item.has_caption);
        }
    }
}

// Ids written in another form than the saver's ("%I64X") are listed under the
// saver's form, so that lookups find them and a saved list loads back with the
// same records; id text that is not hex is skipped, and the records after it
// still load.
TEST_F(ResourceList, IdsInAnotherFormAreListedAsSavedAndLoadBackTheSame) {
    const std::string b = record_bytes("2B", 200, "/c/b.flv");
    struct Case {
        const char* name;
        std::string bytes;
        int result;
        int records;
    };
    // Lower case and leading zeros are read as the same id, and a second record whose id differs
    // only in form counts as a duplicate and is dropped. Non-hex, 0x-prefixed, signed and empty
    // ids make the load return -1 but are skipped, so 1A and 2B still load.
    const Case cases[] = {
        {"lower case", record_bytes("1a", 100, "/c/a.flv") + b, 0, 2},
        {"leading zeros", record_bytes("0001A", 100, "/c/a.flv") + b, 0, 2},
        {"text after the padding", record_bytes(std::string("1A\0zz", 5), 100, "/c/a.flv") + b, 0,
         2},
        {"one id in two forms",
         record_bytes("1A", 100, "/c/a.flv") + record_bytes("01a", 999, "/c/other.flv") + b, 0, 2},
        {"not hex", record_bytes("1A", 100, "/c/a.flv") + record_bytes("zz", 1, "/c/z.flv") + b, -1,
         2},
        {"hex prefix",
         record_bytes("1A", 100, "/c/a.flv") + record_bytes("0x2B", 1, "/c/x.flv") + b, -1, 2},
        {"signed", record_bytes("1A", 100, "/c/a.flv") + record_bytes("-1", 1, "/c/m.flv") + b, -1,
         2},
        {"empty id", record_bytes("1A", 100, "/c/a.flv") + record_bytes("", 1, "/c/e.flv") + b, -1,
         2},
    };
    for (const Case& c : cases) {
        SetUp();
        tarvo_test::write_file(list_file(), c.bytes);
        std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
        EXPECT_EQ(_load_resource_list(), c.result) << c.name;
        EXPECT_EQ(resource_count(), c.records) << c.name;
        P2P_RESOURCE_ITEM item;
        ASSERT_TRUE(resource_lookup(0x1A, &item)) << c.name;
        EXPECT_EQ(item.file_path, "/c/a.flv") << c.name;  // the first record stays
        ASSERT_TRUE(resource_lookup(0x2B, &item)) << c.name;
        EXPECT_EQ(item.file_path, "/c/b.flv") << c.name;

        // Saving writes every id in the saver's form, so the file holds exactly 1A and 2B whatever
        // form the input used.
        ASSERT_EQ(_save_resource_list(), 0) << c.name;
        bool ok = false;
        std::vector<std::string> keys;
        for (const auto& r : read_list_file(list_file(), &ok)) keys.push_back(r.key);
        EXPECT_TRUE(ok) << c.name;
        std::sort(keys.begin(), keys.end());
        EXPECT_EQ(keys, (std::vector<std::string>{"1A", "2B"})) << c.name;

        // Reloading the saved file returns 0 even in cases whose first load returned -1, because
        // the skipped records were never written back.
        SetUp();
        EXPECT_EQ(_load_resource_list(), 0) << c.name;
        EXPECT_EQ(resource_count(), c.records) << c.name;
    }
}

TEST_F(ResourceList, MissingFileLeavesTheListEmpty) {
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    // A file that does not exist counts as a failed load, whereas an empty file returns 0 (see the
    // "empty" case above).
    EXPECT_EQ(_load_resource_list(), -1);
    EXPECT_EQ(resource_count(), 0);
}

TEST_F(ResourceList, SavedFileReadsBackByTheLayoutAndShortIdsRoundTrip) {
    const std::uint64_t big = 0xCAA717168609F281ULL, small = 0xABCDEFULL;
    // Both ids are written with resource_key's text: one fills all 16 characters and the other
    // uses only 6.
    tarvo_test::write_file(list_file(), record_bytes(resource_key(big), 0x12345678, "/c/big.flv") +
                                            record_bytes(resource_key(small), 7, "/c/small.flv"));
    {
        std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
        ASSERT_EQ(_load_resource_list(), 0);
        // Removing the file before saving means that everything read back was written by this save
        // alone.
        std::filesystem::remove(list_file());
        ASSERT_EQ(_save_resource_list(), 0);
    }
    bool ok = false;
    auto records = read_list_file(list_file(), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(records.size(), 2u);
    std::map<std::string, resource_test::Record> by_key;
    for (auto& r : records) by_key[r.key] = r;
    EXPECT_EQ(by_key["CAA717168609F281"].size, 0x12345678u);
    EXPECT_EQ(by_key["ABCDEF"].path, "/c/small.flv");
    // NUL padding of the short id, byte for byte.
    const std::string bytes = tarvo_test::read_file(list_file());
    // A 6-digit id must be followed by exactly 10 NULs to fill its 16-byte field.
    EXPECT_NE(bytes.find(std::string("ABCDEF") + std::string(10, '\0')), std::string::npos);

    // A fresh load of the saved file must find both ids by number, which shows that the NUL-padded
    // short id parses back to 0xABCDEF.
    SetUp();
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    ASSERT_EQ(_load_resource_list(), 0);
    P2P_RESOURCE_ITEM item;
    ASSERT_TRUE(resource_lookup(small, &item));
    EXPECT_EQ(item.id, small);
    ASSERT_TRUE(resource_lookup(big, &item));
    EXPECT_EQ(item.id, big);
}

TEST_F(ResourceList, SaveReplacesTheFileWholeAndLeavesNoTemporaryFile) {
    tarvo_test::write_file(list_file(), record_bytes("1", 1, "/c/1.flv"));
    std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
    ASSERT_EQ(_load_resource_list(), 0);
    ASSERT_EQ(_save_resource_list(), 0);
    EXPECT_FALSE(std::filesystem::exists(list_file() + ".tmp"));
    bool ok = false;
    EXPECT_EQ(read_list_file(list_file(), &ok).size(), 1u);
    EXPECT_TRUE(ok);

    // A save that cannot write keeps the old file as it was.
    const std::string before = tarvo_test::read_file(list_file());
    {
        FileSizeLimit full_disk(8);  // every write past 8 bytes fails, as on a full disk
        // The 8-byte limit is smaller than one 16-byte id field, so the first record the save
        // writes already fails.
        EXPECT_EQ(_save_resource_list(), -1);
    }
    // The old bytes are unchanged, and the folder holds only "cache" and "res_list.dat", so the
    // failed save left no other file behind.
    EXPECT_EQ(tarvo_test::read_file(list_file()), before);
    EXPECT_EQ(files_in(dir_.folder()), (std::vector<std::string>{"cache", "res_list.dat"}));
}

}  // namespace

namespace {

// g_noted collects every id the withdraw callback receives. g_listed_when_noted tells whether that
// id could still be looked up while the callback ran, which shows the callback comes before the
// removal.
std::vector<std::uint64_t> g_noted;
bool g_listed_when_noted = false;

void note(std::uint64_t id) {
    P2P_RESOURCE_ITEM item;
    g_listed_when_noted = resource_lookup(id, &item);
    g_noted.push_back(id);
}

// The pipe's "DEL" goes through this: the record stored at the path goes from
// the list and the file, and the note (the handler's log line) comes first.
TEST_F(ResourceList, WithdrawingByPathRemovesTheRecordStoredThereAfterTheNote) {
    struct Case {
        const char* name;
        std::string path;
        std::uint64_t withdrawn;
    };
    // Matching ignores letter case and doubled separators; a path that is not listed withdraws
    // nothing and returns 0.
    const Case cases[] = {
        {"the same path", "C:\\v\\a.flv", 0x1A},
        {"another letter case, doubled separator", "c:\\V\\\\A.FLV", 0x1A},
        {"a path not listed", "C:\\v\\none.flv", 0},
    };
    for (const Case& c : cases) {
        SetUp();
        tarvo_test::write_file(list_file(), record_bytes("1A", 1, "C:\\v\\a.flv") +
                                                record_bytes("2B", 2, "C:\\v\\b.flv"));
        {
            std::lock_guard<std::recursive_mutex> lock(g_client.res_lock);
            ASSERT_EQ(_load_resource_list(), 0);
        }
        // Both globals are reset for each case, because note only appends to g_noted and
        // overwrites the flag.
        g_noted.clear();
        g_listed_when_noted = false;
        EXPECT_EQ(resource_withdraw_path(c.path.c_str(), note), c.withdrawn) << c.name;
        P2P_RESOURCE_ITEM item;
        // Only the record stored at the path goes, from memory and from the file; 2B stays.
        EXPECT_EQ(resource_lookup(0x1A, &item), c.withdrawn == 0) << c.name;
        EXPECT_TRUE(resource_lookup(0x2B, &item)) << c.name;
        bool ok = false;
        EXPECT_EQ(read_list_file(list_file(), &ok).size(), c.withdrawn != 0 ? 1u : 2u) << c.name;
        if (c.withdrawn != 0) {
            EXPECT_EQ(g_noted, std::vector<std::uint64_t>{c.withdrawn}) << c.name;
            EXPECT_TRUE(g_listed_when_noted) << c.name;
        } else {
            EXPECT_TRUE(g_noted.empty()) << c.name;
        }
    }
}

}  // namespace
