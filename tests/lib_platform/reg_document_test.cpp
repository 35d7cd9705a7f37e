// The registry file's text as a document, without a file: how value lines
// read (escapes, dword widths, continuation lines), how they are written, and
// which spellings of keys and names are one.
#include "reg_document.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

using platform::RegRoot;
using platform::RegType;
using platform::RegValue;
using platform::detail::RegDocument;

const RegRoot hklm = RegRoot::local_machine;

// A registry text with the header, a blank line and the section
// [HKEY_LOCAL_MACHINE\Software\Tarvo], followed by the given lines.
std::string key_text(const std::string& lines) {
    return "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Tarvo]\r\n" +
           lines;
}

// The value "v" of the key Software\Tarvo as the document reads it; type none
// with text "<missing>" when it is not a value at all.
RegValue value_of(const std::string& line) {
    RegDocument doc;
    // Parsing succeeds even for a malformed value line; only the query shows whether it became a
    // value.
    EXPECT_EQ(doc.parse(key_text(line + "\r\n")), 0);
    RegValue v;
    if (doc.query(hklm, "Software\\Tarvo", "v", v) != 0) v.text = "<missing>";
    return v;
}

TEST(RegDocument, StringEscapesRead) {
    const struct {
        const char* line;
        RegType type;
        const char* text;
    } cases[] = {
        {R"("v"="C:\\videos\\")", RegType::string, R"(C:\videos\)"},
        {R"("v"="say \"hi\"")", RegType::string, R"(say "hi")"},
        {R"("v"="\\\\server\\share")", RegType::string, R"(\\server\share)"},
        {R"("v"="a\b")", RegType::string, R"(a\b)"},  // not an escape: kept
        {R"("v"="")", RegType::string, ""},
        {R"(  "v"  =  "blanks"  )", RegType::string, "blanks"},
        {"\"v\"=\"\xE5\xA1\x94\xE6\xB2\x83\"", RegType::string, "\xE5\xA1\x94\xE6\xB2\x83"},
        {R"("v"=hex(1):61,00,0a,00,62,00,00,00)", RegType::string, "a\nb"},
        {R"("v"="open)", RegType::none, R"("open)"},  // no closing quote
        {R"("v"=hex(2):61,00,00,00)", RegType::none, "hex(2):61,00,00,00"},
        {R"("v")", RegType::none, "<missing>"},     // no "="
        {R"("v="1")", RegType::none, "<missing>"},  // the quotes close after v=
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        RegValue v = value_of(c.line);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.text, c.text);
    }
    // Escaped quotes belong to the name too.
    RegDocument doc;
    // The name na\"me reads as na"me, and @ is the default value with the empty name; names come
    // in file order.
    ASSERT_EQ(doc.parse(key_text("\"na\\\"me\"=\"x\"\r\n@=\"default\"\r\n")), 0);
    std::vector<std::string> names;
    ASSERT_EQ(doc.value_names(hklm, "Software\\Tarvo", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"na\"me", ""}));
}

// A dword is one to eight hex digits in either case after "dword:" (also spelled DWORD); "3e8" is
// 3*256 + 14*16 + 8 = 1000. Nine digits fail even when the value would fit, and so do a 0x prefix,
// a sign or a non-hex digit.
TEST(RegDocument, DwordsTakeOneToEightHexDigits) {
    const struct {
        const char* data;
        RegType type;
        std::uint32_t dword;
    } cases[] = {
        {"dword:0", RegType::dword, 0},
        {"dword:1", RegType::dword, 1},
        {"dword:3e8", RegType::dword, 1000},
        {"dword:000003E8", RegType::dword, 1000},
        {"DWORD:0000000a", RegType::dword, 10},
        {"dword:ffffffff", RegType::dword, 0xffffffffu},
        {"dword:", RegType::none, 0},
        {"dword:000000001", RegType::none, 0},  // nine digits
        {"dword:0x10", RegType::none, 0},
        {"dword:-1", RegType::none, 0},
        {"dword:12g4", RegType::none, 0},
        {"word:10", RegType::none, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        RegValue v = value_of(std::string("\"v\"=") + c.data);
        EXPECT_EQ(v.type, c.type);
        if (c.type == RegType::dword) {
            EXPECT_EQ(v.dword, c.dword);
        } else {
            // Rejected data reads as type none whose text is everything after the "=".
            EXPECT_EQ(v.text, c.data) << "data this code does not know is kept as written";
        }
    }
}

// Backslashes and quotes are escaped, the empty name is written as @, a dword as eight lower-case
// hex digits (1000 is 000003e8), and text with a line break as hex(1) UTF-16LE with a 00,00 end,
// so "a\r\nb" becomes 61,00,0d,00,0a,00,62,00,00,00.
TEST(RegDocument, ValueLinesAreWrittenAsTheyAreRead) {
    auto str = [](const char* text) {
        RegValue v;
        v.type = RegType::string;
        v.text = text;
        return v;
    };
    RegValue dword;
    dword.type = RegType::dword;
    dword.dword = 1000;
    const struct {
        const char* name;
        RegValue value;
        const char* line;
    } cases[] = {
        {"CachePath", str(R"(C:\videos\)"), R"("CachePath"="C:\\videos\\")"},
        {"q\"", str(R"(a"b)"), R"("q\""="a\"b")"},
        {"", str("default"), R"(@="default")"},
        {"Empty", str(""), R"("Empty"="")"},
        {"MaxSpace", dword, "\"MaxSpace\"=dword:000003e8"},
        {"Lines", str("a\r\nb"), "\"Lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string line;
        ASSERT_EQ(platform::detail::reg_value_line(c.name, c.value, line), 0);
        EXPECT_EQ(line, c.line);
        // And back.
        RegDocument doc;
        // Parsing each written line must give back the same type, text and dword.
        ASSERT_EQ(doc.parse(key_text(line + "\r\n")), 0);
        RegValue v;
        ASSERT_EQ(doc.query(hklm, "Software\\Tarvo", c.name, v), 0);
        EXPECT_EQ(v.type, c.value.type);
        EXPECT_EQ(v.text, c.value.text);
        EXPECT_EQ(v.dword, c.value.dword);
    }

    // A line break in a name or a NUL in the text fails with EINVAL; text that must go to hex(1)
    // but is not UTF-8 fails with EILSEQ. On failure the output string is left as it was.
    const struct {
        const char* name;
        RegValue value;
        int error;
    } refused[] = {
        {"two\nlines", str("v"), EINVAL},
        {"name", {RegType::string, std::string("nul\0in", 6), 0}, EINVAL},
        {"name", str("line\nbreak \xff"), EILSEQ},  // not UTF-8
    };
    for (const auto& c : refused) {
        std::string line = "untouched";
        errno = 0;
        EXPECT_EQ(platform::detail::reg_value_line(c.name, c.value, line), -1);
        EXPECT_EQ(errno, c.error);
        EXPECT_EQ(line, "untouched");
    }
}

// A line ending in a backslash, even with blanks after it, continues on the next line, even when
// that line looks like a value of its own. A comment ending in a backslash does not continue, nor
// does a backslash inside a closed quoted string.
TEST(RegDocument, ContinuationLinesStayWithTheirValue) {
    const struct {
        const char* why;
        std::string lines;  // the key's lines, LF or CR LF
        std::vector<std::string> names;
        const char* next;  // the text of "next", which follows the value
    } cases[] = {
        {"two lines", "\"blob\"=hex:01,02,\\\n  03,04\n\"next\"=\"n\"\n", {"blob", "next"}, "n"},
        {"three lines, CR LF",
         "\"blob\"=hex:01,\\\r\n  02,\\\r\n  03\r\n\"next\"=\"n\"\r\n",
         {"blob", "next"},
         "n"},
        {"a blank after the backslash",
         "\"blob\"=hex:01,\\  \n 02\n\"next\"=\"n\"\n",
         {"blob", "next"},
         "n"},
        {"a line of text that looks like a value continues it",
         "\"blob\"=hex:01,\\\n\"next\"=\"swallowed\"\n",
         {"blob"},
         "<missing>"},
        {"a comment does not continue", "; note \\\n\"next\"=\"n\"\n", {"next"}, "n"},
        {"a path ending in a backslash is quoted",
         "\"p\"=\"C:\\\\\"\n\"next\"=\"n\"\n",
         {"p", "next"},
         "n"},
        {"the last line of the file", "\"next\"=\"n\"\n\"blob\"=hex:01,\\", {"next", "blob"}, "n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string text = key_text(c.lines);
        RegDocument doc;
        ASSERT_EQ(doc.parse(text), 0);
        std::vector<std::string> names;
        ASSERT_EQ(doc.value_names(hklm, "Software\\Tarvo", names), 0);
        EXPECT_EQ(names, c.names);
        RegValue v;
        if (doc.query(hklm, "Software\\Tarvo", "blob", v) == 0) {
            // Data spread over several lines is kept as type none.
            EXPECT_EQ(v.type, RegType::none) << "data over several lines is left alone";
        }
        v.text = "<missing>";
        // The return is ignored on purpose: when "next" is absent, v.text keeps "<missing>".
        doc.query(hklm, "Software\\Tarvo", "next", v);
        EXPECT_EQ(v.text, c.next);

        // Rendered unchanged but for CR LF line ends.
        std::string crlf;
        // The expected rendering is the input with every bare LF turned into CR LF, existing CR LF
        // kept, and a final CR LF added when the text does not end with one.
        for (char ch : text) {
            if (ch == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
            crlf += ch;
        }
        if (crlf.size() < 2 || crlf.compare(crlf.size() - 2, 2, "\r\n") != 0) crlf += "\r\n";
        EXPECT_EQ(doc.render(), crlf);
    }
}

// A file cut short in a value's continuation: what is written after it must
// not become part of that value when the file is read again.
TEST(RegDocument, WritesAfterAnUnfinishedContinuationReadBack) {
    // In each case the file's last line ends in a backslash, so a line rendered after it would be
    // read back as its continuation; in the second case the backslash ends an unclosed string
    // after an escaped quote.
    const struct {
        const char* why;
        std::string lines;  // the key's lines; the file ends with them
        const char* key;    // where "written" is set
    } cases[] = {
        {"a new value in the same key", "\"blob\"=hex:01,\\", "Software\\Tarvo"},
        {"a new value, CR LF", "\"old\"=\"o\"\r\n\"p\"=\"a\\\"b\\", "Software\\Tarvo"},
        {"a new key after it", "\"blob\"=hex:01,\\", "Software\\Other"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        RegDocument doc;
        ASSERT_EQ(doc.parse(key_text(c.lines)), 0);
        // The result is ignored: the key may already exist or be new.
        doc.create_key(hklm, c.key);
        ASSERT_EQ(doc.set_value(hklm, c.key, "written", {RegType::string, "w", 0}), 0);

        RegDocument again;
        ASSERT_EQ(again.parse(doc.render()), 0);
        RegValue v;
        ASSERT_EQ(again.query(hklm, c.key, "written", v), 0);
        EXPECT_EQ(v.type, RegType::string);
        EXPECT_EQ(v.text, "w");
        // Parsing and rendering again gives the same text, so the written file is stable.
        EXPECT_EQ(again.render(), doc.render()) << "read again, the file is what was written";
    }
}

// Roots and key segments match ASCII case-insensitively; "/" also separates, and leading, doubled
// and trailing separators are ignored. "06" is not "6", and letters outside ASCII such as Ä and ä
// stay distinct. Each root keeps its own keys.
TEST(RegDocument, LetterCaseOfKeysNamesAndRoots) {
    RegDocument doc;
    ASSERT_EQ(doc.parse("Windows Registry Editor Version 5.00\n\n"
                        "[hkey_local_machine\\SOFTWARE\\quorlen\\Productions\\06]\n"
                        "\"CachePath\"=\"D:\\\\v\"\n"
                        "\"\xC3\x84rger\"=\"upper umlaut\"\n"
                        "[HKEY_CURRENT_USER\\Software\\Quorlen]\n"
                        "\"Other\"=\"root\"\n"),
              0);
    const struct {
        RegRoot root;
        const char* path;
        const char* name;
        const char* text;  // nullptr: not found
    } cases[] = {
        {hklm, "Software\\Quorlen\\Productions\\06", "CachePath", "D:\\v"},
        {hklm, "software/QUORLEN/productions/06/", "cachepath", "D:\\v"},
        {hklm, "\\Software\\\\Quorlen\\Productions\\06", "CACHEPATH", "D:\\v"},
        {hklm, "Software\\Quorlen\\Productions\\6", "CachePath", nullptr},
        {hklm, "Software\\Quorlen\\Productions\\06", "\xC3\x84rger", "upper umlaut"},
        {hklm, "Software\\Quorlen\\Productions\\06", "\xC3\xA4rger", nullptr},  // not ASCII
        {RegRoot::current_user, "SOFTWARE\\QUORLEN", "other", "root"},
        {hklm, "Software\\Quorlen", "Other", nullptr},  // the other root
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.name);
        RegValue v;
        if (c.text == nullptr) {
            errno = 0;
            // A missing key or value gives -1 with errno ENOENT.
            EXPECT_EQ(doc.query(c.root, c.path, c.name, v), -1);
            EXPECT_EQ(errno, ENOENT);
        } else {
            ASSERT_EQ(doc.query(c.root, c.path, c.name, v), 0);
            EXPECT_EQ(v.text, c.text);
        }
    }

    // One key and one value whatever the spelling: an edit replaces in place,
    // a new key is not made twice.
    RegValue d;
    d.type = RegType::dword;
    d.dword = 5;
    // Set through another spelling, the value is replaced in place and takes the new name
    // spelling, while the section header keeps the spelling it was read with.
    ASSERT_EQ(doc.set_value(hklm, "SOFTWARE\\QUORLEN\\PRODUCTIONS\\06", "cachepath", d), 0);
    // An existing key, in any spelling, gives 0; a new one gives 1.
    EXPECT_EQ(doc.create_key(hklm, "software\\quorlen\\productions\\06"), 0);
    std::vector<std::string> names;
    ASSERT_EQ(doc.value_names(hklm, "Software\\Quorlen\\Productions\\06", names), 0);
    EXPECT_EQ(names, (std::vector<std::string>{"cachepath", "\xC3\x84rger"}));
    EXPECT_EQ(doc.render(),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "[hkey_local_machine\\SOFTWARE\\quorlen\\Productions\\06]\r\n"
              "\"cachepath\"=dword:00000005\r\n"
              "\"\xC3\x84rger\"=\"upper umlaut\"\r\n"
              "[HKEY_CURRENT_USER\\Software\\Quorlen]\r\n"
              "\"Other\"=\"root\"\r\n");
}

TEST(RegDocument, EditsKeepTheTreeTogetherAndTheRestAsItWas) {
    RegDocument doc;
    ASSERT_EQ(doc.parse("; hand-written\n[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"v\"=\"1\"\n"), 0);
    EXPECT_EQ(doc.create_key(hklm, "A\\B\\C"), 0);
    // A\B2 is new and gives 1; A exists only through the section A\B\C, yet no section for A is
    // written.
    EXPECT_EQ(doc.create_key(hklm, "A\\B2"), 1);  // A exists through A\B\C
    RegValue s;
    s.type = RegType::string;
    s.text = "b";
    // A\B existed only as a parent of A\B\C; a value gives it a section of its own, which the
    // render places before A\B\C.
    EXPECT_EQ(doc.set_value(hklm, "A\\B", "w", s), 0);  // B gets its own section
    errno = 0;
    // set_value does not create a missing key: -1 with ENOENT.
    EXPECT_EQ(doc.set_value(hklm, "Z", "w", s), -1);
    EXPECT_EQ(errno, ENOENT);
    // Called twice, the header still appears once, ahead of the comment line read from the file.
    doc.add_file_header();
    doc.add_file_header();
    EXPECT_EQ(doc.render(),
              "Windows Registry Editor Version 5.00\r\n\r\n"
              "; hand-written\r\n"
              "[HKEY_LOCAL_MACHINE\\A\\B]\r\n"
              "\"w\"=\"b\"\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\A\\B\\C]\r\n"
              "\"v\"=\"1\"\r\n"
              "\r\n"
              "[HKEY_LOCAL_MACHINE\\A\\B2]\r\n"
              "\r\n");

    std::vector<std::string> subs;
    // Immediate children of A, matched in any letter case and returned with their stored spelling.
    ASSERT_EQ(doc.subkeys(hklm, "a", subs), 0);
    EXPECT_EQ(subs, (std::vector<std::string>{"B", "B2"}));
    // Deleting A\B also removes A\B\C below it; A\B2 stays.
    EXPECT_EQ(doc.delete_key(hklm, "a\\b"), 0);
    EXPECT_FALSE(doc.key_exists(hklm, "A\\B\\C"));
    EXPECT_TRUE(doc.key_exists(hklm, "A\\B2"));
    // An empty path names no key and is refused with EINVAL.
    EXPECT_EQ(doc.delete_key(hklm, ""), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(doc.delete_value(hklm, "A\\B2", "none"), -1);
    EXPECT_EQ(errno, ENOENT);

    // Text in another encoding is refused whole.
    for (const std::string& text :
         {std::string("\xFF\xFE[\0", 4), std::string("\xFE\xFF\0[", 4), std::string("a\0b", 3)}) {
        // UTF-16 byte order marks (FF FE, FE FF) and any NUL byte make the whole text fail with
        // EILSEQ.
        errno = 0;
        EXPECT_EQ(doc.parse(text), -1);
        EXPECT_EQ(errno, EILSEQ);
    }
    // A UTF-8 byte order mark is skipped.
    ASSERT_EQ(doc.parse("\xEF\xBB\xBF[HKEY_CURRENT_USER\\K]\n\"v\"=dword:2\n"), 0);
    RegValue v;
    ASSERT_EQ(doc.query(RegRoot::current_user, "K", "v", v), 0);
    EXPECT_EQ(v.dword, 2u);
}

}  // namespace
