/*
 * Exercises the file-backed registry through RegKey handles. create and open turn a root and a
 * path into a handle. set_string, set_dword, query, value_names, subkeys and delete_value act on
 * that key, and registry_delete_key removes a whole subtree. Every test runs under the Registry
 * fixture, which points TARVO_REGISTRY at a file in a fresh temporary folder, so each test sees
 * only the file it writes or prepares with write_file. Many checks read that file back to pin its
 * exact text: CRLF line ends, section headers, quoted strings and dword digits. The last test
 * forks two writers at once to check that neither loses an update.
 */
#include "platform/registry.h"
#include "platform/self.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

using tarvo_test::read_file;
using tarvo_test::TempDir;
using tarvo_test::write_file;

namespace {

using platform::RegKey;
using platform::RegRoot;
using platform::RegType;
using platform::RegValue;

// Short name for the root most tests use; in the file it appears as HKEY_LOCAL_MACHINE in section
// headers.
const RegRoot hklm = RegRoot::local_machine;
// Backslash-separated form, which is also what key.path() must report after create is given other
// separators.
const char* const product_key = "Software\\Quorlen\\Productions\\06";

// Points the registry at a file of a fresh temporary folder and puts the
// environment back afterwards.
class Registry : public ::testing::Test {
  protected:
    // Records each variable's prior value, or nullopt when it was unset, before anything is
    // changed, so TearDown can restore or remove it exactly.
    void SetUp() override {
        for (const char* name : {"TARVO_REGISTRY", "XDG_CONFIG_HOME", "HOME"}) {
            const char* v = std::getenv(name);
            saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
        }
        // file_ is kept so tests can compare registry_file() with it and read the written bytes
        // directly.
        file_ = tmp_.file("registry.reg");
        ::setenv("TARVO_REGISTRY", file_.c_str(), 1);
    }
    // Variables that were unset before the test are removed again rather than left set, so a later
    // test sees the same environment.
    void TearDown() override {
        for (auto& [name, value] : saved_) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    std::string text(RegKey& key, const char* name) {
        RegValue v;
        if (key.query(name, v) != 0 || v.type != RegType::string) return "<none>";
        return v.text;
    }

    // tmp_ exists before SetUp runs, so file_ can name a path inside its folder.
    TempDir tmp_;
    std::string file_;
    // Pairs of variable name and old value, in the order SetUp read them.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Lookup order: TARVO_REGISTRY wins; without it XDG_CONFIG_HOME gives <dir>/tarvo/registry.reg;
// without both, HOME gives <home>/.config/tarvo/registry.reg. Each variable is cleared before the
// next one is tried, so the earlier one cannot mask it.
TEST_F(Registry, FileLocationFollowsTheEnvironment) {
    EXPECT_EQ(platform::registry_file(), file_);
    ::unsetenv("TARVO_REGISTRY");
    ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(platform::registry_file(), "/cfg/tarvo/registry.reg");
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(platform::registry_file(), "/home/u/.config/tarvo/registry.reg");
}

TEST_F(Registry, ValuesRoundTripInTheRegFormat) {
    RegKey key;
    ASSERT_EQ(RegKey::create(hklm, product_key, key), 0);
    // Holds quotes, a doubled backslash and a trailing backslash, the characters a quoted .reg
    // string must escape; reading it back unchanged shows escaping and unescaping are inverse.
    const std::string awkward = "C:\\videos\\ \"quoted\" \\\\server\\ end\\";
    ASSERT_EQ(key.set_string("CachePath", awkward), 0);
    ASSERT_EQ(key.set_dword("MaxSpace", 1000), 0);
    // The largest 32-bit value must read back unchanged.
    ASSERT_EQ(key.set_dword("Big", 0xFFFFFFFFu), 0);
    ASSERT_EQ(key.set_string("Title", "\xE8\xA7\x86\xE9\xA2\x91"), 0);  // UTF-8 text
    // An empty value name is the key's default value, written as @= in the file (checked below).
    ASSERT_EQ(key.set_string("", "default"), 0);
    ASSERT_EQ(key.set_string("Empty", ""), 0);

    // A handle opened separately must read what the first handle wrote.
    RegKey again;
    ASSERT_EQ(RegKey::open(hklm, product_key, again), 0);
    EXPECT_EQ(text(again, "CachePath"), awkward);
    EXPECT_EQ(text(again, "Title"), "\xE8\xA7\x86\xE9\xA2\x91");
    EXPECT_EQ(text(again, ""), "default");
    EXPECT_EQ(text(again, "Empty"), "");
    RegValue v;
    ASSERT_EQ(again.query("MaxSpace", v), 0);
    EXPECT_EQ(v.type, RegType::dword);
    EXPECT_EQ(v.dword, 1000u);
    ASSERT_EQ(again.query("Big", v), 0);
    EXPECT_EQ(v.dword, 0xFFFFFFFFu);

    // Overwriting changes the type and the value in place.
    ASSERT_EQ(again.set_dword("CachePath", 7), 0);
    // Reading through the first handle after writing through the second shows each handle sees the
    // other's writes, including the type change from string to dword.
    ASSERT_EQ(key.query("CachePath", v), 0);
    EXPECT_EQ(v.type, RegType::dword);
    EXPECT_EQ(v.dword, 7u);

    std::string file = read_file(file_);
    // rfind with position 0 returns 0 only when the file starts with the header line followed by a
    // blank line.
    EXPECT_EQ(file.rfind("Windows Registry Editor Version 5.00\r\n\r\n", 0), 0u) << file;
    EXPECT_NE(file.find("\r\n[HKEY_LOCAL_MACHINE\\Software\\Quorlen\\Productions\\06]\r\n"),
              std::string::npos)
        << file;
    // 1000 is 0x3e8, so the dword is written as eight lower-case hex digits: 000003e8.
    EXPECT_NE(file.find("\r\n\"MaxSpace\"=dword:000003e8\r\n"), std::string::npos) << file;
    EXPECT_NE(file.find("\r\n@=\"default\"\r\n"), std::string::npos) << file;
    // Every LF must follow a CR, so the whole file uses CRLF line ends.
    for (std::size_t i = 0; i < file.size(); i++) {
        if (file[i] == '\n') {
            ASSERT_TRUE(i > 0 && file[i - 1] == '\r') << "bare LF at " << i;
        }
    }
}

// A hand-written file with bare LF ends, a comment, a section for another root, a lower-case root
// name, blanks around =, upper-case hex digits and a hex value continued over two lines must still
// be read.
TEST_F(Registry, ReadsHandWrittenLfFileAndKeepsWhatItDoesNotKnow) {
    write_file(file_,
               "Windows Registry Editor Version 5.00\n"
               "\n"
               "; kept by another program\n"
               "[HKEY_CLASSES_ROOT\\.flv]\n"
               "@=\"flvfile\"\n"
               "\n"
               "[hkey_local_machine\\SOFTWARE\\quorlen\\Productions\\06]\n"
               "\"cachepath\" = \"D:\\\\v\"\n"
               "\"MaxSpace\"=dword:000003E8\n"
               "\"Blob\"=hex:01,02,\\\n"
               "  03,04\n"
               "\"Next\"=\"after blob\"\n");

    RegKey key;
    // Forward slashes, a trailing separator and mixed case must all find the section written in
    // another case.
    ASSERT_EQ(RegKey::open(hklm, "software/QUORLEN/productions/06/", key), 0);
    EXPECT_EQ(text(key, "CACHEPATH"), "D:\\v");
    EXPECT_EQ(text(key, "next"), "after blob");
    RegValue v;
    ASSERT_EQ(key.query("maxspace", v), 0);
    EXPECT_EQ(v.dword, 1000u);
    // A hex: blob is a type the code does not parse; query still succeeds but reports
    // RegType::none.
    ASSERT_EQ(key.query("Blob", v), 0);
    EXPECT_EQ(v.type, RegType::none);
    std::vector<std::string> names;
    ASSERT_EQ(key.value_names(names), 0);
    // Names come back in file order and in the case the file wrote them, not the case used to
    // query.
    EXPECT_EQ(names, (std::vector<std::string>{"cachepath", "MaxSpace", "Blob", "Next"}));

    // This write makes the code rewrite the file. The checks below show the comment and the other
    // root's section survive, the blob keeps its continuation line, all lines become CRLF, and the
    // new value follows the last existing one.
    ASSERT_EQ(key.set_string("SpaceUsed", "5"), 0);
    std::string file = read_file(file_);
    EXPECT_NE(
        file.find("; kept by another program\r\n[HKEY_CLASSES_ROOT\\.flv]\r\n@=\"flvfile\"\r\n"),
        std::string::npos)
        << file;
    EXPECT_NE(file.find("\"Blob\"=hex:01,02,\\\r\n  03,04\r\n\"Next\"=\"after blob\"\r\n"
                        "\"SpaceUsed\"=\"5\"\r\n"),
              std::string::npos)
        << file;
    // The escaped D:\\v from the hand-written file still reads as one backslash after the rewrite.
    EXPECT_EQ(text(key, "cachepath"), "D:\\v");
}

// open fails with ENOENT when the key or the whole file is missing; create makes the key, every
// parent and even the folder that holds the file.
TEST_F(Registry, OpenNeedsTheKeyCreateMakesItWithParents) {
    RegKey key;
    errno = 0;
    EXPECT_EQ(RegKey::open(hklm, product_key, key), -1);  // no file at all yet
    EXPECT_EQ(errno, ENOENT);
    // A failing call leaves a non-empty description for last_error_text.
    EXPECT_FALSE(platform::last_error_text().empty());

    // The folder of the file is made too.
    file_ = tmp_.file("new/folder/registry.reg");
    ::setenv("TARVO_REGISTRY", file_.c_str(), 1);
    ASSERT_EQ(RegKey::create(hklm, "Software/Quorlen\\Productions\\06", key), 0);
    EXPECT_EQ(key.path(), product_key);
    // Each ancestor, spelled in any case, now exists; the empty path opens the root itself.
    for (const char* path : {"Software", "SOFTWARE\\quorlen", "software\\Quorlen\\productions",
                             "Software\\Quorlen\\Productions\\06", ""}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(RegKey::open(hklm, path, key), 0);
    }
    EXPECT_EQ(RegKey::open(hklm, "Software\\Quorlen\\Productions\\07", key), -1);
    EXPECT_EQ(errno, ENOENT);
    // Roots are kept apart: the same path under current_user does not exist.
    EXPECT_EQ(RegKey::open(RegRoot::current_user, "Software", key), -1);
    EXPECT_EQ(errno, ENOENT);

    ASSERT_EQ(RegKey::open(hklm, product_key, key), 0);
    RegValue v;
    EXPECT_EQ(key.query("Missing", v), -1);
    EXPECT_EQ(errno, ENOENT);

    // Creating an existing key keeps its values.
    ASSERT_EQ(key.set_dword("MaxSpace", 5), 0);
    // create on an existing key, spelled in another case, opens it without clearing its values.
    ASSERT_EQ(RegKey::create(hklm, "SOFTWARE\\QUORLEN\\PRODUCTIONS\\06", key), 0);
    ASSERT_EQ(key.query("MaxSpace", v), 0);
    EXPECT_EQ(v.dword, 5u);
}

// The file holds only the deepest section; A and A\B have no section of their own, yet they open
// and list their children.
TEST_F(Registry, KeysListedOnlyByDeeperSectionsExist) {
    write_file(file_,
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_CURRENT_USER\\A\\B\\C]\r\n\"v\"=\"1\"\r\n");
    RegKey key;
    ASSERT_EQ(RegKey::open(RegRoot::current_user, "a", key), 0);
    std::vector<std::string> subs;
    ASSERT_EQ(key.subkeys(subs), 0);
    // Subkey names keep the case from the file, here B, though A was opened as a.
    EXPECT_EQ(subs, std::vector<std::string>{"B"});
    // A value on such a key gets the key its own section.
    ASSERT_EQ(key.set_string("w", "2"), 0);
    EXPECT_EQ(text(key, "W"), "2");
    ASSERT_EQ(RegKey::open(RegRoot::current_user, "A\\B\\C", key), 0);
    EXPECT_EQ(text(key, "v"), "1");
}

// Builds A\B1 and A\B2\C under local_machine plus A\Other under current_user, so listing and
// deletion can be seen to stay within one root.
TEST_F(Registry, SubkeysValueNamesAndDeletion) {
    RegKey a, b1, b2, c;
    ASSERT_EQ(RegKey::create(hklm, "A\\B1", b1), 0);
    ASSERT_EQ(RegKey::create(hklm, "A\\B2\\C", c), 0);
    ASSERT_EQ(RegKey::open(hklm, "A\\b2", b2), 0);
    ASSERT_EQ(RegKey::create(RegRoot::current_user, "A\\Other", a), 0);
    // Reuses handle a: it now refers to local_machine A, whose subkeys are only B1 and B2.
    ASSERT_EQ(RegKey::open(hklm, "a", a), 0);
    ASSERT_EQ(c.set_string("deep", "x"), 0);
    ASSERT_EQ(b2.set_string("second", "2"), 0);
    ASSERT_EQ(b2.set_dword("first", 1), 0);

    std::vector<std::string> list;
    ASSERT_EQ(a.subkeys(list), 0);
    EXPECT_EQ(list, (std::vector<std::string>{"B1", "B2"}));
    ASSERT_EQ(b2.value_names(list), 0);
    // value_names returns the order the values were set (second before first), not sorted order.
    EXPECT_EQ(list, (std::vector<std::string>{"second", "first"}));
    ASSERT_EQ(b1.value_names(list), 0);
    EXPECT_TRUE(list.empty());

    // Deleting matches names in any case; a second delete of the same value fails with ENOENT.
    ASSERT_EQ(b2.delete_value("SECOND"), 0);
    RegValue v;
    EXPECT_EQ(b2.query("second", v), -1);
    EXPECT_EQ(b2.delete_value("second"), -1);
    EXPECT_EQ(errno, ENOENT);
    ASSERT_EQ(b2.query("first", v), 0);

    // Deleting A\B2 also removes its child C but not the sibling B1, nor the same path under the
    // other root.
    ASSERT_EQ(platform::registry_delete_key(hklm, "a\\B2"), 0);
    EXPECT_EQ(RegKey::open(hklm, "A\\B2\\C", c), -1);
    EXPECT_EQ(RegKey::open(hklm, "A\\B2", c), -1);
    EXPECT_EQ(RegKey::open(hklm, "A\\B1", c), 0);
    EXPECT_EQ(RegKey::open(RegRoot::current_user, "A\\Other", c), 0);
    EXPECT_EQ(platform::registry_delete_key(hklm, "A\\B2"), -1);
    EXPECT_EQ(errno, ENOENT);

    // A key deleted under an open handle is not brought back by a write.
    EXPECT_EQ(b2.set_dword("first", 2), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(RegKey::open(hklm, "A\\B2", c), -1);
}

// Input that would corrupt the .reg text is refused before anything is written, and the file must
// stay byte for byte as it was.
TEST_F(Registry, RefusesWhatWouldBreakTheFile) {
    RegKey key;
    ASSERT_EQ(RegKey::create(hklm, product_key, key), 0);
    ASSERT_EQ(key.set_string("Name", "ok"), 0);
    std::string before = read_file(file_);
    // An embedded NUL gives EINVAL and an invalid UTF-8 byte gives EILSEQ; a newline in a name, or
    // a path that would start a new section header, also fails.
    EXPECT_EQ(key.set_string("Name", std::string("nul\0inside", 10)), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(key.set_string("Name", "two\r\nlines \xff"), -1) << "not UTF-8";
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(key.set_string("bad\nname", "v"), -1);
    EXPECT_EQ(RegKey::create(hklm, "Software\n[HKEY_LOCAL_MACHINE\\X", key), -1);
    // The empty path would be the whole root, so deleting it is refused.
    EXPECT_EQ(platform::registry_delete_key(hklm, ""), -1);
    EXPECT_EQ(read_file(file_), before);

    // A file in another encoding is not understood and must not be replaced.
    const std::string utf16("\xFF\xFEW\0i\0n\0", 8);
    write_file(file_, utf16);
    EXPECT_EQ(RegKey::create(hklm, "X", key), -1);
    EXPECT_EQ(errno, EILSEQ);
    EXPECT_EQ(read_file(file_), utf16);
}

// Text with line breaks cannot go on one quoted line, so it is stored as hex(1): UTF-16 code units
// written as little-endian byte pairs and ending in 00,00, as the cases below confirm.
TEST_F(Registry, TextWithLineBreaksTakesTheEditorsHexForm) {
    RegKey key;
    ASSERT_EQ(RegKey::create(RegRoot::current_user, "Software\\GNU\\ffdshow", key), 0);
    const std::string lines = "vlc.exe\r\n塔沃.exe\r\n\xf0\x9f\x98\x80\r\n";
    ASSERT_EQ(key.set_string("useonlyin", lines), 0);
    EXPECT_EQ(text(key, "useonlyin"), lines);
    const std::string file = read_file(file_);
    EXPECT_NE(
        file.find("\"useonlyin\"=hex(1):76,00,6c,00,63,00,2e,00,65,00,78,00,65,00,0d,00,0a,00,"
                  "54,58,83,6c,2e,00,65,00,78,00,65,00,0d,00,0a,00,3d,d8,00,de,0d,00,0a,00,"
                  "00,00\r\n"),
        std::string::npos)
        << file;
    // Back to one line: the quoted form again.
    ASSERT_EQ(key.set_string("useonlyin", "vlc.exe"), 0);
    // Once the text has no line break, the quoted form is written again in place of hex(1).
    EXPECT_NE(read_file(file_).find("\"useonlyin\"=\"vlc.exe\"\r\n"), std::string::npos);

    // As the registry editor writes them: upper-case digits, blanks.
    const struct {
        // Each case rewrites the file by hand and queries through the handle opened earlier, so
        // the handle must see each new file.
        const char* data;
        const char* text;  // nullptr: not a string
    } cases[] = {
        {"hex(1):61,00,62,00,00,00", "ab"},    {"HEX(1):61,00, 0A,00 ,62,00,00,00", "a\nb"},
        {"hex(1):61,00,62", nullptr},           // an odd byte count
        {"hex(1):61,00,00,00,62,00", nullptr},  // a NUL inside
        {"hex(1):00,d8,61,00", nullptr},        // half a surrogate pair
        {"hex(2):61,00,00,00", nullptr},        // another kind
    };
    for (const auto& c : cases) {
        write_file(file_, std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                                      "[HKEY_CURRENT_USER\\Software\\GNU\\ffdshow]\r\n"
                                      "\"v\"=") +
                              c.data + "\r\n");
        RegValue v;
        ASSERT_EQ(key.query("v", v), 0) << c.data;
        // Malformed hex(1) data and other hex kinds are not errors: query succeeds and reports
        // RegType::none.
        EXPECT_EQ(v.type, c.text ? RegType::string : RegType::none) << c.data;
        if (c.text) {
            EXPECT_EQ(v.text, c.text) << c.data;
        }
    }
}

// One writer process: sets its own value `rounds` times, each time checking
// that its own last value reads back and the other writer's value never goes
// back (a lost update would do either). Exit status 0 when all held.
int writer(int me, int rounds) {
    // Exit codes name the failed check: 10 open, 11 write, 12 own value not read back, 13 the
    // other writer's counter went backwards, 14 the other writer's value vanished after being
    // seen, 15 the final string write.
    RegKey key;
    if (RegKey::open(hklm, product_key, key) != 0) return 10;
    std::string mine = "Writer" + std::to_string(me);
    std::string theirs = "Writer" + std::to_string(1 - me);
    // The other writer counts from 1, so 0 means its value has not been seen yet.
    std::uint32_t seen = 0;
    for (int n = 1; n <= rounds; n++) {
        if (key.set_dword(mine, static_cast<std::uint32_t>(n)) != 0) return 11;
        RegValue v;
        if (key.query(mine, v) != 0 || v.dword != static_cast<std::uint32_t>(n)) return 12;
        if (key.query(theirs, v) == 0) {
            if (v.dword < seen) return 13;
            seen = v.dword;
        } else if (seen != 0) {
            return 14;
        }
    }
    // One more string value per writer, written after the race, must also land.
    return key.set_string(mine + "Path", "C:\\done\\" + std::to_string(me)) == 0 ? 0 : 15;
}

// Two forked writers each run 200 set-and-query rounds on the same key; the parent then checks
// both final counters, both path strings and the Before value written earlier.
TEST_F(Registry, TwoProcessesWritingAtOnceLoseNeitherValue) {
    const int rounds = 200;
    RegKey key;
    ASSERT_EQ(RegKey::create(hklm, product_key, key), 0);
    ASSERT_EQ(key.set_string("Before", "kept"), 0);

    // Both children wait on the pipe and start together when it closes.
    int go[2];
    // Children block on read until every write end is closed; read then returns 0 for both at
    // once.
    ASSERT_EQ(::pipe(go), 0);
    pid_t kids[2];
    for (int me = 0; me < 2; me++) {
        kids[me] = ::fork();
        ASSERT_GE(kids[me], 0);
        if (kids[me] == 0) {
            ::close(go[1]);
            char c;
            // Retries only a read interrupted by a signal; end of file or an error ends the wait.
            while (::read(go[0], &c, 1) < 0 && errno == EINTR) {
            }
            ::_exit(writer(me, rounds));
        }
    }
    ::close(go[0]);
    ::close(go[1]);
    // Both pipe ends are closed just before this, which starts the children.
    for (int me = 0; me < 2; me++) {
        int status = 0;
        ASSERT_EQ(::waitpid(kids[me], &status, 0), kids[me]);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writer " << me;
    }

    RegKey after;
    ASSERT_EQ(RegKey::open(hklm, product_key, after), 0);
    for (int me = 0; me < 2; me++) {
        RegValue v;
        ASSERT_EQ(after.query("Writer" + std::to_string(me), v), 0);
        EXPECT_EQ(v.dword, static_cast<std::uint32_t>(rounds));
        EXPECT_EQ(text(after, ("Writer" + std::to_string(me) + "Path").c_str()),
                  "C:\\done\\" + std::to_string(me));
    }
    EXPECT_EQ(text(after, "Before"), "kept");
    std::vector<std::string> names;
    ASSERT_EQ(after.value_names(names), 0);
    // Five names: Before, Writer0, Writer1, Writer0Path and Writer1Path, with no entry duplicated
    // by the interleaved writes.
    EXPECT_EQ(names.size(), 5u);
}

}  // namespace
