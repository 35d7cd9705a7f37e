// Files and addresses opened with the desktop's programs, against a private
// set of associations: one program for FLV videos and one for "http".
//
// GLib reads the XDG folders once per process, so they are set before the
// first test, for the whole program.
#include "platform/desktop_open.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using tarvo_test::read_file;
using tarvo_test::wait_until;
using tarvo_test::write_file;

// The private desktop: a "program" that notes what it was asked to open.
class Desktop : public ::testing::Environment {
  public:
    void SetUp() override {
        fs::create_directories(dir.file("data/applications"));
        fs::create_directories(dir.file("share"));
        fs::create_directories(dir.file("config"));
        // The MIME database types the files; no program of this machine is seen.
        fs::create_directory_symlink("/usr/share/mime", dir.file("share/mime"));
        write_file(dir.file("opened.sh"), "#!/bin/sh\necho \"$@\" >> '" + opened() + "'\n");
        fs::permissions(dir.file("opened.sh"), fs::perms::owner_all);
        write_file(dir.file("data/applications/tarvo-video.desktop"),
                   "[Desktop Entry]\nType=Application\nName=video\nExec=" + dir.file("opened.sh") +
                       " %f\nMimeType=video/x-flv;\n");
        write_file(dir.file("data/applications/tarvo-web.desktop"),
                   "[Desktop Entry]\nType=Application\nName=web\nExec=" + dir.file("opened.sh") +
                       " %u\nMimeType=x-scheme-handler/http;\n");
        write_file(dir.file("config/mimeapps.list"),
                   "[Default Applications]\nvideo/x-flv=tarvo-video.desktop\n"
                   "x-scheme-handler/http=tarvo-web.desktop\n");
        ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", dir.file("share").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", dir.file("config").c_str(), 1);
    }
    static std::string opened() { return instance->dir.file("opened.txt"); }
    std::string folder() const { return dir.folder(); }

    static Desktop* instance;
    tarvo_test::TempDir dir;
};
Desktop* Desktop::instance = nullptr;

[[maybe_unused]] auto* registered =
    ::testing::AddGlobalTestEnvironment(Desktop::instance = new Desktop);

// Waits for the program's note of `what`.
bool was_opened(const std::string& what) {
    return wait_until([&] { return read_file(Desktop::opened()).find(what) != std::string::npos; });
}

TEST(DesktopOpen, AnAssociatedFileOpensWithItsProgram) {
    const std::string video = Desktop::instance->folder() + "clip one.flv";
    write_file(video, std::string("FLV\x01\x05\0\0\0\x09", 9));
    EXPECT_EQ(platform::desktop_default_program(video), "tarvo-video.desktop");
    EXPECT_EQ(platform::desktop_open_file(video), platform::DesktopOpen::opened);
    EXPECT_TRUE(was_opened(video)) << read_file(Desktop::opened());
}

TEST(DesktopOpen, AFileTypeWithoutProgramStartsNothing) {
    const std::string video = Desktop::instance->folder() + "clip.wmv";
    write_file(video, "not much");
    EXPECT_EQ(platform::desktop_default_program(video), "");
    EXPECT_EQ(platform::desktop_open_file(video), platform::DesktopOpen::no_program);
    EXPECT_EQ(platform::desktop_open_file(Desktop::instance->folder() + "gone.flv"),
              platform::DesktopOpen::failed);
    EXPECT_EQ(read_file(Desktop::opened()).find("clip.wmv"), std::string::npos);
}

TEST(DesktopOpen, AnAddressOpensInTheWebBrowser) {
    EXPECT_EQ(platform::desktop_open_url("http://127.0.0.1:9/help.html"), 0);
    EXPECT_TRUE(was_opened("http://127.0.0.1:9/help.html")) << read_file(Desktop::opened());
    EXPECT_EQ(platform::desktop_open_url("gopher://127.0.0.1:9/"), -1) << "no handler";
}

}  // namespace
