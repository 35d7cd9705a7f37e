/*
 * Checks small platform helpers. program_folder returns an absolute folder, ending in /, that
 * holds the platform_tests binary. make_folders builds nested folders and fails when part of the
 * path is a file. The open file count follows descriptors opened and closed by UdpSocket and stays
 * within the soft limit.
 */
#include "platform/self.h"
#include "platform/file.h"
#include "platform/limits.h"
#include "platform/udp.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "test_support.h"

using tarvo_test::TempDir;
using tarvo_test::write_file;

namespace fs = std::filesystem;

TEST(Self, ProgramFolderIsTheFolderOfThisBinary) {
    std::string folder = platform::program_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_EQ(folder.back(), '/');
    EXPECT_TRUE(fs::is_regular_file(folder + "platform_tests"));
}

TEST(File, MakeFoldersCreatesNestedParents) {
    TempDir tmp;
    // Folder names in this system end with "/".
    EXPECT_EQ(platform::make_folders((tmp.folder() + "a/b/c/").c_str()), 0);
    EXPECT_TRUE(fs::is_directory(tmp.folder() + "a/b/c"));
    EXPECT_EQ(platform::make_folders((tmp.folder() + "a/b/c").c_str()), 0);  // already there

    write_file(tmp.file("f"), "x");
    EXPECT_EQ(platform::make_folders((tmp.folder() + "f/g/").c_str()), -1);
}

TEST(Limits, OpenFilesAreCountedAgainstTheSoftLimit) {
    const long limit = platform::open_file_limit();
    const long before = platform::open_file_count();
    ASSERT_GT(before, 2) << "standard input, output and error at least";
    EXPECT_GE(limit, before);
    std::vector<platform::UdpSocket> socks(10);
    for (platform::UdpSocket& s : socks) ASSERT_EQ(s.open(), 0);
    // Each opened UdpSocket adds one descriptor, and clearing the vector releases all ten.
    EXPECT_EQ(platform::open_file_count(), before + 10);
    socks.clear();
    EXPECT_EQ(platform::open_file_count(), before);
    // raise_open_file_limit returns the new limit, which open_file_limit then reports.
    EXPECT_EQ(platform::raise_open_file_limit(), platform::open_file_limit());
}
