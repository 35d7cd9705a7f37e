// disk.h: what a folder listing says of files, folders and links, and the
// free bytes of a volume.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/disk.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

TEST(FolderEntries, FilesFoldersAndLinksAsTheyAre) {
    tarvo_test::TempDir dir;
    tarvo_test::write_file(dir.file("a.flv"), std::string(1234, 'a'));
    fs::create_directory(dir.file("sub"));
    tarvo_test::write_file(dir.file("sub/inner.flv"), "inner");
    fs::create_symlink(dir.file("a.flv"), dir.file("to_file"));
    fs::create_symlink(dir.file("sub"), dir.file("to_folder"));
    fs::create_symlink(dir.file("gone"), dir.file("broken"));

    std::vector<platform::FolderEntry> list;
    ASSERT_EQ(platform::folder_entries(dir.path(), list), 0);
    std::map<std::string, platform::FolderEntry> by_name;
    for (const auto& e : list) by_name[e.name] = e;
    // Five entries: the file, the folder and three links; inner.flv is absent because the listing
    // does not go below the folder.
    ASSERT_EQ(by_name.size(), 5u) << "no \".\" or \"..\", nothing from below";

    struct Case {
        const char* name;
        bool is_folder, is_link;
        std::uint64_t size;
    };
    // is_link describes the entry itself, while is_folder and size follow a link to its target; a
    // broken link has no target, so it reads as a non-folder of size 0, and folders always show
    // size 0.
    for (const Case& c : {Case{"a.flv", false, false, 1234}, Case{"sub", true, false, 0},
                          Case{"to_file", false, true, 1234}, Case{"to_folder", true, true, 0},
                          Case{"broken", false, true, 0}}) {
        ASSERT_EQ(by_name.count(c.name), 1u) << c.name;
        const platform::FolderEntry& e = by_name[c.name];
        EXPECT_EQ(e.is_folder, c.is_folder) << c.name;
        EXPECT_EQ(e.is_link, c.is_link) << c.name;
        EXPECT_EQ(e.size, c.size) << c.name;
    }
    std::time_t t = 0;
    ASSERT_EQ(platform::file_time(dir.file("a.flv"), &t), 0);
    // The listing's time is the same value file_time gives for that file.
    EXPECT_EQ(by_name["a.flv"].time, t);

    // A missing folder gives -1 with errno ENOENT.
    EXPECT_EQ(platform::folder_entries(dir.file("nowhere"), list), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(DiskFree, TheVolumeHoldsAtLeastWhatTheUserMayFill) {
    tarvo_test::TempDir dir;
    std::uint64_t volume = 0, user = 0;
    ASSERT_EQ(platform::disk_free_bytes(dir.path(), platform::FreeBytes::volume, &volume), 0);
    ASSERT_EQ(platform::disk_free_bytes(dir.path(), platform::FreeBytes::user, &user), 0);
    EXPECT_GT(user, 0u);
    // The bytes the user may fill can be fewer than the volume's free bytes, never more; a missing
    // path fails with -1.
    EXPECT_GE(volume, user);
    EXPECT_EQ(platform::disk_free_bytes(dir.file("nowhere"), platform::FreeBytes::user, &user), -1);
}

}  // namespace
