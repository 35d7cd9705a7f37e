// file_copy: a copy replaces the target whole or not at all, and a file is
// never copied onto itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "platform/file.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using tarvo_test::read_file;
using tarvo_test::write_file;

// entries counts the folder's direct entries, so a test sees whether a temporary file was left
// beside the target.
class FileCopy : public ::testing::Test {
  protected:
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()));
    }
    tarvo_test::TempDir dir;
};

TEST_F(FileCopy, ReplacesTheTargetAndKeepsThePermissions) {
    const std::string body = tarvo_test::pattern_bytes(300000, 4);  // several chunks
    write_file(dir.file("a.flv"), body);
    fs::permissions(dir.file("a.flv"),
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    write_file(dir.file("b.flv"), "older and other");
    ASSERT_EQ(platform::file_copy(dir.file("a.flv").c_str(), dir.file("b.flv").c_str()), 0);
    EXPECT_TRUE(read_file(dir.file("b.flv")) == body);
    // The replaced target takes the source's permissions, not the ones it had before.
    EXPECT_EQ(fs::status(dir.file("b.flv")).permissions(),
              fs::status(dir.file("a.flv")).permissions());
    EXPECT_EQ(entries(), 2u) << "no temporary file is left";
}

TEST_F(FileCopy, OntoItselfLeavesTheFileWhole) {
    write_file(dir.file("a.flv"), "video");
    fs::create_directory(dir.file("sub"));
    fs::create_symlink(dir.file("a.flv"), dir.file("sub/link.flv"));
    // A copy onto itself, by the same path or through a symlink in another folder, returns 0; a
    // copy that emptied the target first would lose the source.
    EXPECT_EQ(platform::file_copy(dir.file("a.flv").c_str(), dir.file("a.flv").c_str()), 0);
    EXPECT_EQ(platform::file_copy(dir.file("a.flv").c_str(), dir.file("sub/link.flv").c_str()), 0);
    EXPECT_EQ(read_file(dir.file("a.flv")), "video");
}

TEST_F(FileCopy, FailuresLeaveTheTargetAsItWas) {
    write_file(dir.file("b.flv"), "kept");
    // A missing source fails with ENOENT before the target is touched.
    EXPECT_EQ(platform::file_copy(dir.file("gone.flv").c_str(), dir.file("b.flv").c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(read_file(dir.file("b.flv")), "kept");
    EXPECT_EQ(platform::file_copy(dir.file("b.flv").c_str(), dir.file("no/such/c.flv").c_str()),
              -1);
    // A folder where the target should be: the rename fails, nothing is left.
    fs::create_directory(dir.file("c.flv"));
    // c.flv is a folder that is not empty, so renaming a file onto it fails; two entries remain,
    // b.flv and c.flv, and no temporary file.
    fs::create_directory(dir.file("c.flv/x"));
    EXPECT_EQ(platform::file_copy(dir.file("b.flv").c_str(), dir.file("c.flv").c_str()), -1);
    EXPECT_EQ(entries(), 2u);
}

}  // namespace
