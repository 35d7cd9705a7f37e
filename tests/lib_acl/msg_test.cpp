// The process log: line format, limits, console fallback, fatal exit and the
// debug switches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "acl_msg.h"
#include "test_support.h"

namespace {

// Each test gets a fresh log file in its own temporary folder, opened with the prefix "log" that
// kPrefix expects after the time. The log is process-wide state reached only through free
// functions, so TearDown must undo whatever a test switched on.
class LogFile : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = dir_.file("test.log");
        acl_msg_open(path_.c_str(), "log");
        // An ASSERT in SetUp stops the test before its body runs, so no test ever writes to the
        // console instead of the file.
        ASSERT_TRUE(acl_msg_opened());
    }
    void TearDown() override {
        // Limit and fold go back to 0 before the close, and the debug switches are ended, so a
        // test that set them leaves none behind for the next one.
        acl_msg_set_limit(0);
        acl_msg_set_fold(0);
        acl_msg_close();
        acl_debug_end();
    }
    // Splits the whole file on CR LF. For "a\r\nb\r\n" it returns {"a", "b"}. For "a\r\nb" it
    // returns {"a"} and fails the test, because every line the log writes must end in CR LF.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string text = tarvo_test::read_file(path_);
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find("\r\n", pos);
            EXPECT_NE(end, std::string::npos) << "line without CR LF: " << text.substr(pos);
            if (end == std::string::npos) break;
            out.push_back(text.substr(pos, end - pos));
            pos = end + 2;
        }
        return out;
    }

    tarvo_test::TempDir dir_;
    std::string path_;
};

// Matches the date, the time, the prefix given to acl_msg_open, this process's own pid and any
// thread id. Each test appends the "(number, name): message" part it expects.
const std::string kPrefix =
    R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log\(pid=)" + std::to_string(::getpid()) + R"(, tid=\d+\))";

// Info is written as level 0, while warn and error share level 1 and differ only in the name.
TEST_F(LogFile, EachLevelWritesItsNumberAndName) {
    acl_msg_info("%s(%d): hello %s", "f", 1, "world");
    acl_msg_warn("w");
    acl_msg_error("e");
    auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_TRUE(
        std::regex_match(got[0], std::regex(kPrefix + R"(\(0, info\): f\(1\): hello world)")))
        << got[0];
    EXPECT_TRUE(std::regex_match(got[1], std::regex(kPrefix + R"(\(1, warn\): w)"))) << got[1];
    EXPECT_TRUE(std::regex_match(got[2], std::regex(kPrefix + R"(\(1, error\): e)"))) << got[2];
}

// A message whose line would pass ACL_MSG_LINE_MAX is dropped whole rather than cut. The next
// message is still written, so the log stays open after the drop.
TEST_F(LogFile, MessageThatDoesNotFitWritesNoLine) {
    // 200 bytes leave room for the prefix and CR LF, so this message must fit.
    std::string fits(ACL_MSG_LINE_MAX - 200, 'a');
    std::string too_long(ACL_MSG_LINE_MAX, 'b');
    acl_msg_info("%s", fits.c_str());
    acl_msg_info("%s", too_long.c_str());
    acl_msg_info("after");
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_NE(got[0].find(fits), std::string::npos);
    EXPECT_NE(got[1].find("after"), std::string::npos);
    // The 2 is the CR LF, which counts toward the maximum.
    for (const auto& line : got) EXPECT_LE(line.size() + 2, static_cast<size_t>(ACL_MSG_LINE_MAX));
}

TEST_F(LogFile, LongestLineIsExactlyTheLineMaximum) {
    acl_msg_info("x");
    auto first = lines();
    ASSERT_EQ(first.size(), 1u);
    // The line for "x" is prefix plus one byte, so one less is the prefix length.
    size_t prefix = first[0].size() - 1;  // the line without "\r\n" and the message
    // Prefix + message + CR LF comes to exactly ACL_MSG_LINE_MAX. If the maximum were 1024 and the
    // prefix 60 bytes, the message would be 962 bytes.
    std::string longest(ACL_MSG_LINE_MAX - prefix - 2, 'l');
    acl_msg_info("%s", longest.c_str());
    acl_msg_info("%s", (longest + "m").c_str());
    // lines() rereads the whole file, so got[0] is the "x" line and got[1] the longest one.
    auto got = lines();
    ASSERT_EQ(got.size(), 2u) << "one byte more writes no line";
    EXPECT_EQ(got[1].size() + 2, static_cast<size_t>(ACL_MSG_LINE_MAX));
}

// Eight threads each write 200 lines. The body's length (100 + 50t) and letter ('a' + t) identify
// the thread, so a line spliced from two writers cannot match its own thread number.
TEST_F(LogFile, LinesFromManyThreadsNeverInterleave) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; t++) {
        threads.emplace_back([t] {
            std::string body(100 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < 200; i++) acl_msg_info("T%d %s", t, body.c_str());
        });
    }
    for (auto& th : threads) th.join();
    auto got = lines();
    ASSERT_EQ(got.size(), 8u * 200u);
    std::regex whole(kPrefix + R"(\(0, info\): T(\d) ([a-h]+))");
    for (const auto& line : got) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
        int t = std::stoi(m[1]);
        // Thread 2, for example, must show exactly 200 'c' bytes.
        EXPECT_EQ(m[2].str(), std::string(100 + t * 50, static_cast<char>('a' + t)));
    }
}

// The cap holds while the process runs, whatever the rate or the time: a
// burst many times the cap (a bad server retried for minutes) leaves a file
// below it, starting with the line that says so, and one earlier file below
// it too, every line whole.
TEST_F(LogFile, CapStartsTheFileAgainWhileRunning) {
    // 64 KiB, small enough that the burst below passes it many times over.
    constexpr long long kCap = 64 * 1024;
    acl_msg_set_limit(kCap);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([t] {
            for (int i = 0; i < 2000; i++)
                acl_msg_error("%s(%d): range answer %d of thread %d refused", "f", 1, i, t);
        });
    }
    // The file is briefly absent while its lines move to ".1": that reads as 0.
    long long largest = 0;
    // The main thread writes as well, and samples the file's size after each line to catch the
    // largest size it ever reaches.
    for (int i = 0; i < 2000; i++) {
        acl_msg_warn("%s(%d): main %d", "g", 2, i);
        std::error_code ec;
        // The error_code overload returns an error instead of throwing while the file is absent.
        auto size = std::filesystem::file_size(path_, ec);
        if (!ec) largest = std::max(largest, static_cast<long long>(size));
    }
    for (auto& th : threads) th.join();
    EXPECT_LE(largest, kCap);
    auto got = lines();
    ASSERT_FALSE(got.empty());
    // After a restart the current file must open with the notice naming the size passed and the
    // ".1" file.
    EXPECT_NE(got[0].find("log passed "), std::string::npos) << got[0];
    EXPECT_NE(got[0].find(" bytes, started again; earlier lines in " + path_ + ".1"),
              std::string::npos)
        << got[0];
    for (const auto& line : got)
        ASSERT_TRUE(std::regex_match(line, std::regex(kPrefix + R"(\(\d, \w+\): .*)"))) << line;
    const std::filesystem::path kept = path_ + ".1";
    ASSERT_TRUE(std::filesystem::exists(kept));
    EXPECT_GT(std::filesystem::file_size(kept), 0u);
    EXPECT_LE(static_cast<long long>(std::filesystem::file_size(kept)), kCap);
}

// With folding on, 1000 identical errors become the first 5 lines, then one info notice counting
// the other 995.
TEST_F(LogFile, RepeatedErrorsAreWrittenOnceWithACount) {
    acl_msg_set_fold(1);
    for (int i = 0; i < 1000; i++)
        acl_msg_error("%s(%d): connect server(%s) error", "f", 7, "x:80");
    acl_msg_warn("%s(%d): other", "f", 8);
    for (int i = 0; i < 3; i++) acl_msg_info("same info");
    auto got = lines();
    // 5 errors, 1 notice, 1 warn and 3 unfolded info lines make 10.
    ASSERT_EQ(got.size(), 10u);
    for (int i = 0; i < 5; i++)
        EXPECT_NE(got[i].find("(1, error): f(7): connect server(x:80) error"), std::string::npos)
            << got[i];
    EXPECT_NE(got[5].find("(0, info): acl_msg("), std::string::npos) << got[5];
    EXPECT_NE(got[5].find("): last message repeated 995 times"), std::string::npos) << got[5];
    EXPECT_NE(got[6].find("f(8): other"), std::string::npos);
    // Info lines (and the debug lines written as info) are never folded.
    EXPECT_NE(got[9].find("same info"), std::string::npos);
}

// Each case replaces the switches with acl_debug_init and then writes at most one line. In
// "20:2;23:2;All:1", section 20 and section 23 are on up to level 2 and every other section up to
// level 1. The rows show sections run up to 999, "All" matches either case, and ':', ',', a space
// or a tab may separate section from level.
TEST_F(LogFile, DebugLinesFollowTheSwitches) {
    struct Case {
        const char* switches;
        int section, level;
        bool written;
    };
    const Case cases[] = {
        {"", 20, 0, false},
        {"20:2", 21, 0, false},  // a section no item names stays off
        {"20:2;23:2;All:1", 20, 2, true},
        {"20:2;23:2;All:1", 20, 3, false},
        {"20:2;23:2;All:1", 23, 2, true},
        {"20:2;23:2;All:1", 24, 1, true},
        {"20:2;23:2;All:1", 24, 2, false},
        {"20:2;23:2;All:1", 999, 1, true},
        {"20:2;23:2;All:1", 1000, 0, false},
        {"All:0", 5, 0, true},
        {"All:0", 5, 1, false},
        {"all 2", 7, 2, true},
        {"5,3", 5, 3, true},
        {"5\t3;6 1", 6, 1, true},
        {"5:3:4", 5, 0, false},        // three tokens: ignored
        {"-1:3;1000:3", 0, 0, false},  // out-of-range sections ignored
        {"8:-1", 8, 0, false},         // a negative level is ignored: the section stays off
    };
    int expected = 0;
    for (const auto& c : cases) {
        acl_debug_init(c.switches);
        // The line reaches the file only when the section and level are switched on, and the same
        // answer must come from acl_do_debug.
        acl_debug(c.section, c.level)("debug %s %d %d", c.switches, c.section, c.level);
        EXPECT_EQ(acl_do_debug(c.section, c.level) != 0, c.written)
            << c.switches << " section " << c.section << " level " << c.level;
        expected += c.written ? 1 : 0;
    }
    // The file must hold exactly one line per case marked written.
    EXPECT_EQ(lines().size(), static_cast<size_t>(expected));
}

// EXPECT_EXIT runs the call in a forked child. The parent then reads the file the child wrote
// before it exited.
TEST_F(LogFile, FatalWritesItsLineThenEndsWithStatusThree) {
    EXPECT_EXIT(acl_msg_fatal("%s(%d): broken", "f", 1), ::testing::ExitedWithCode(3), "");
    auto got = lines();
    ASSERT_EQ(got.size(), 1u);
    // The line comes from the child the death test forks: any pid.
    EXPECT_TRUE(std::regex_match(
        got[0],
        std::regex(
            R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d log\(pid=\d+, tid=\d+\)\(1, fatal\): f\(1\): broken)")))
        << got[0];
}

// /dev/full opens for writing but every write to it fails. That failure must close the log.
TEST(LogWithoutFile, ShortWriteClosesTheLog) {
    acl_msg_open("/dev/full", "log");
    ASSERT_TRUE(acl_msg_opened());
    acl_msg_info("this line cannot be written");
    EXPECT_FALSE(acl_msg_opened());
}

TEST(LogWithoutFile, ConsoleGetsMessagesBeforeOpen) {
    // Closes any log an earlier test left open, so the message falls back to stdout.
    acl_msg_close();
    ::testing::internal::CaptureStdout();
    acl_msg_info("plain %d", 7);
    std::string out = ::testing::internal::GetCapturedStdout();
    // On the console the message is bare: no prefix, only CR LF added.
    EXPECT_EQ(out, "plain 7\r\n");
}

// The failed open is reported on the console, the log stays closed, and later messages still reach
// stdout.
TEST(LogWithoutFile, OpenFailureKeepsTheConsole) {
    ::testing::internal::CaptureStdout();
    acl_msg_open("/nonexistent-folder/x.log", "log");
    acl_msg_info("still here");
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(
        out.find("acl_msg_open: can't open log file=/nonexistent-folder/x.log, info_pre=log,"),
        std::string::npos);
    EXPECT_NE(out.find("still here\r\n"), std::string::npos);
    EXPECT_FALSE(acl_msg_opened());
}

TEST(LogWithoutFile, PanicEndsTheProcessWithStatusThree) {
    // Panic needs no open log and ends the process with the same status as fatal.
    EXPECT_EXIT(acl_msg_panic("gone"), ::testing::ExitedWithCode(3), "");
}

}  // namespace
