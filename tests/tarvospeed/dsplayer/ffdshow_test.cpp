// The ffdshow adjustment at program start, in the registry file.
#include <gtest/gtest.h>

#include <cstdlib>

#include "FfdshowSettings.h"
#include "platform/child_process.h"
#include "platform/registry.h"
#include "test_support.h"

namespace {

class FfdshowTest : public ::testing::Test {
  protected:
    // Each test points TARVO_REGISTRY at a registry file in its own temporary folder; the final 1
    // replaces any value already set.
    void SetUp() override { ::setenv("TARVO_REGISTRY", dir_.file("registry.reg").c_str(), 1); }
    void TearDown() override { ::unsetenv("TARVO_REGISTRY"); }

    std::string UseOnlyIn(const char* path) {
        platform::RegKey key;
        platform::RegValue v;
        if (platform::RegKey::open(platform::RegRoot::current_user, path, key) != 0 ||
            key.query("useonlyin", v) != 0)
            return "<none>";
        return v.text;
    }
    tarvo_test::TempDir dir_;
};

// Traced: in the third case "DuDozi.exe" and "dudozi.EXE" both go, matched without regard to case,
// the empty line goes too, and this program's name is added at the end; a bare "\n" also counts as
// a line break.
TEST(FfdshowPrograms, ListIsCleanedAndEndsWithThisProgramOnce) {
    const struct {
        std::string before;
        std::string after;
    } cases[] = {
        {"", "tarvospeed\r\n"},
        {"tarvospeed\r\nplayer.exe\r\nTARVOSPEED\r\n", "player.exe\r\ntarvospeed\r\n"},
        {"DuDozi.exe\r\nvlc.exe\r\n\r\ndudozi.EXE", "vlc.exe\r\ntarvospeed\r\n"},
        {"a.exe\n\nb.exe\ntarvospeed", "a.exe\r\nb.exe\r\ntarvospeed\r\n"},
        // One name per line: a ";" is part of a name.
        {"a.exe;b.exe", "a.exe;b.exe\r\ntarvospeed\r\n"},
    };
    // Each case runs split, adjust and join in that order; the streamed input names the case that
    // failed.
    for (const auto& c : cases)
        EXPECT_EQ(ffdshow_join_programs(
                      ffdshow_adjust_programs(ffdshow_split_programs(c.before), "tarvospeed")),
                  c.after)
            << c.before;
}

// Only the video key exists beforehand: the audio key must be made by the adjustment, with
// trayIcon 0 and a list of this program alone.
TEST_F(FfdshowTest, BothKeysAreCreatedAndAdjusted) {
    platform::RegKey video;
    ASSERT_EQ(platform::RegKey::create(platform::RegRoot::current_user, kFfdshowVideoKey, video),
              0);
    // trayIcon starts at 1 so that reading 0 afterwards shows the adjustment wrote it.
    ASSERT_EQ(video.set_dword("trayIcon", 1), 0);
    ASSERT_EQ(
        video.set_string("useonlyin", "tarvospeed\r\nDuDozi.exe\r\nmplayer.exe\r\ntarvospeed"), 0);
    ASSERT_EQ(ffdshow_adjust("tarvospeed"), 0);
    for (const char* path : {kFfdshowVideoKey, kFfdshowAudioKey}) {
        platform::RegKey key;
        ASSERT_EQ(platform::RegKey::open(platform::RegRoot::current_user, path, key), 0) << path;
        platform::RegValue tray;
        ASSERT_EQ(key.query("trayIcon", tray), 0);
        EXPECT_EQ(tray.type, platform::RegType::dword);
        EXPECT_EQ(tray.dword, 0u);
    }
    // Traced: both copies of "tarvospeed" and "DuDozi.exe" are dropped, "mplayer.exe" stays, and
    // one "tarvospeed" is appended, each line ending in CRLF.
    EXPECT_EQ(UseOnlyIn(kFfdshowVideoKey), "mplayer.exe\r\ntarvospeed\r\n");
    EXPECT_EQ(UseOnlyIn(kFfdshowAudioKey), "tarvospeed\r\n");
    // Running again changes nothing.
    ASSERT_EQ(ffdshow_adjust("tarvospeed"), 0);
    EXPECT_EQ(UseOnlyIn(kFfdshowVideoKey), "mplayer.exe\r\ntarvospeed\r\n");
}

// The program adjusts both keys at every start, for its own file name: a
// "stop" run, which shows nothing and starts nothing, is enough.
TEST_F(FfdshowTest, ProgramStartAdjustsBothKeysForItsOwnFileName) {
    // The copy carries the file name "tarvospeed", so the name the program adds for itself is the
    // one the expected lists end with.
    const std::string program = tarvo_test::copy_program("tarvospeed", dir_.path(), "tarvospeed");
    platform::RegKey video;
    ASSERT_EQ(platform::RegKey::create(platform::RegRoot::current_user, kFfdshowVideoKey, video),
              0);
    ASSERT_EQ(video.set_dword("trayIcon", 1), 0);
    ASSERT_EQ(
        video.set_string("useonlyin", "TARVOSPEED\r\nDuDozi.exe\r\nvlc.exe\r\ntarvospeed\r\n"), 0);
    platform::ChildOptions opts;
    // These keep the child's runtime files and settings inside the temporary folder.
    opts.env = {{"XDG_RUNTIME_DIR", dir_.str()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"XDG_CONFIG_HOME", dir_.file("xdg")}};
    std::string out;
    ASSERT_EQ(platform::run_program({program, "stop"}, out, 60000, opts), 0) << out;
    for (const char* path : {kFfdshowVideoKey, kFfdshowAudioKey}) {
        platform::RegKey key;
        ASSERT_EQ(platform::RegKey::open(platform::RegRoot::current_user, path, key), 0) << path;
        platform::RegValue tray;
        ASSERT_EQ(key.query("trayIcon", tray), 0) << path;
        EXPECT_EQ(tray.dword, 0u) << path;
    }
    // "TARVOSPEED" and "tarvospeed" are both removed before the one final entry is added.
    EXPECT_EQ(UseOnlyIn(kFfdshowVideoKey), "vlc.exe\r\ntarvospeed\r\n");
    EXPECT_EQ(UseOnlyIn(kFfdshowAudioKey), "tarvospeed\r\n");
}

}  // namespace
