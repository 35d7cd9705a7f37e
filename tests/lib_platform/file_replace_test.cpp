// Whole-file replacement: whatever step fails (a full disk, a refused rename),
// every writer of lib_platform leaves the old file as it was and no temporary
// file beside it; a file that could not be flushed afterwards in its folder is
// still written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/profile.h"
#include "platform/registry.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using platform::FileStep;
using tarvo_test::read_file;
using tarvo_test::write_file;

// The fault for the life of one case.
class FileFault {
  public:
    // file_test_fault_set makes the given step fail with the given error; the destructor sets
    // error 0, which the next case relies on to run without a fault. Copying is deleted so that
    // one guard clears once.
    FileFault(FileStep step, int error) { platform::file_test_fault_set(step, error); }
    ~FileFault() { platform::file_test_fault_set(FileStep::create, 0); }
    FileFault(const FileFault&) = delete;
    FileFault& operator=(const FileFault&) = delete;
};

class FileReplace : public ::testing::Test {
  protected:
    // The registry writer rewrites the file named by TARVO_REGISTRY, so it is pointed into the
    // test folder; any earlier value is saved and put back in TearDown.
    void SetUp() override {
        const char* v = std::getenv("TARVO_REGISTRY");
        if (v != nullptr) saved_registry_ = v;
        ::setenv("TARVO_REGISTRY", dir.file("registry.reg").c_str(), 1);
    }
    void TearDown() override {
        if (saved_registry_)
            ::setenv("TARVO_REGISTRY", saved_registry_->c_str(), 1);
        else
            ::unsetenv("TARVO_REGISTRY");
    }

    // The folder's files, but for the registry's lock file, which stays.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path().extension() != ".lock") out.push_back(e.path().filename().string());
        // Sorted, so lists taken before and after a write compare regardless of folder order.
        std::sort(out.begin(), out.end());
        return out;
    }

    tarvo_test::TempDir dir;
    std::optional<std::string> saved_registry_;
};

// Each writer replaces the file `target` (which holds "old") by text of its
// own, and returns what it returned.
struct Writer {
    const char* name;
    const char* target;
    std::function<int(const tarvo_test::TempDir&)> write;
};

// Each writer replaces its own target in the test folder, so names() before and after shows
// whether any temporary file stayed.
const Writer writers[] = {
    {"file_replace", "list.dat",
     [](const tarvo_test::TempDir& d) {
         return platform::file_replace(d.file("list.dat").c_str(), "new list");
     }},
    {"file_copy", "copy.flv",
     [](const tarvo_test::TempDir& d) {
         write_file(d.file("source.flv"), tarvo_test::pattern_bytes(200000, 3));
         int r = platform::file_copy(d.file("source.flv").c_str(), d.file("copy.flv").c_str());
         // fs::remove may change errno, so the copy's error is kept and put back for the caller's
         // check.
         int saved = errno;
         fs::remove(d.file("source.flv"));
         errno = saved;
         return r;
     }},
    {"profile", "tarvospeed.ini",
     [](const tarvo_test::TempDir& d) {
         return platform::profile_write_string("proxy", "listen_port", "28082",
                                               d.file("tarvospeed.ini").c_str());
     }},
    {"registry", "registry.reg",
     [](const tarvo_test::TempDir&) {
         platform::RegKey key;
         // Creating the key rewrites registry.reg; its lock file beside it is left out of names().
         return platform::RegKey::create(platform::RegRoot::local_machine, "Software\\Tarvo", key);
     }},
};

TEST_F(FileReplace, AFailedStepLeavesTheOldFileAndNoTemporaryOne) {
    const struct {
        FileStep step;
        int error;
    } faults[] = {
        {FileStep::create, EACCES},  // a folder without write rights
        {FileStep::write, ENOSPC},   // a full disk
        {FileStep::sync, EIO},
        {FileStep::rename, EACCES},
    };
    for (const Writer& w : writers) {
        for (const auto& f : faults) {
            SCOPED_TRACE(std::string(w.name) + ", step " +
                         std::to_string(static_cast<int>(f.step)));
            // Every writer and fault pair starts from a target holding "old", and the folder
            // listing is taken after it is written.
            write_file(dir.file(w.target), "old");
            const std::vector<std::string> before = names();
            {
                FileFault fault(f.step, f.error);
                // Cleared so the check below sees only the error the injected fault set.
                errno = 0;
                EXPECT_EQ(w.write(dir), -1);
                EXPECT_EQ(errno, f.error);
            }
            EXPECT_EQ(read_file(dir.file(w.target)), "old");
            EXPECT_EQ(names(), before);
            // The target is removed so no pair finds a file left by the one before.
            fs::remove(dir.file(w.target));
        }
    }
}

TEST_F(FileReplace, AFolderThatCannotBeFlushedStillGetsTheNewFile) {
    for (const Writer& w : writers) {
        SCOPED_TRACE(w.name);
        write_file(dir.file(w.target), "old");
        fs::permissions(dir.file(w.target),
                        fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        const std::vector<std::string> before = names();
        {
            // The folder flush comes after the rename: its failure still returns 0 and leaves the
            // new text in place with no temporary file.
            FileFault fault(FileStep::sync_folder, EIO);
            EXPECT_EQ(w.write(dir), 0);
        }
        EXPECT_NE(read_file(dir.file(w.target)), "old");
        EXPECT_EQ(names(), before);
        // file_copy is left out because a copy takes the source's permissions, not those of the
        // file it replaces.
        if (std::string(w.name) != "file_copy") {
            EXPECT_EQ(fs::status(dir.file(w.target)).permissions(),
                      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
                << "a replaced file keeps its rights";
        }
        fs::remove(dir.file(w.target));
    }
}

TEST_F(FileReplace, ANewFileIsTheOwnersAlone) {
    ASSERT_EQ(platform::file_replace(dir.file("new.dat").c_str(), "data"), 0);
    EXPECT_EQ(read_file(dir.file("new.dat")), "data");
    // A file that did not exist before is made readable and writable by its owner only.
    EXPECT_EQ(fs::status(dir.file("new.dat")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
