// A registry file's text as a document: parsed into sections of lines, edited,
// and rendered back. Nothing here touches a file (registry.cpp reads, locks
// and writes it). Internal to lib_platform.
//
// The text is the ".reg" format described in platform/registry.h. An edit
// changes only the lines it concerns; every other line, and every line this
// code does not understand (comments, other hives, hex: data, a value split
// over continuation lines ending with '\'), renders back as it was read. Key
// paths take "\" or "/" and compare without regard to ASCII letter case, and
// so do value names, root names and the "dword:" and "hex(1):" prefixes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

namespace platform::detail {

// `path` with one "\" between its parts and none at either end ("a/b\\\\c\\"
// becomes "a\\b\\c"). 0, or -1 (EINVAL) for a path holding a line break.
int reg_key_path(std::string_view path, std::string& out);

// The line that stores the value `name` = `value`: a quoted string with '\'
// and '"' escaped, "hex(1):..." for a string with a line break, or
// "dword:%08x"; the name "" is written "@". 0, or -1 with errno: EINVAL for a
// name with a line break or a string with a NUL, EILSEQ for a string with a
// line break that is not UTF-8.
int reg_value_line(std::string_view name, const RegValue& value, std::string& out);

class RegDocument {
  public:
    // Reads the whole text of a file (CR LF or LF lines, a UTF-8 byte order
    // mark skipped). 0, or -1 (EILSEQ) for text in another encoding (a UTF-16
    // byte order mark, a NUL), which must not be rewritten.
    int parse(std::string_view text);
    // The text: each line as read or as edited, each ended by CR LF.
    std::string render() const;

    // A key exists when its section does, or the section of a key below it.
    bool key_exists(RegRoot root, std::string_view path) const;
    // The first value of that name in the key's sections; data this code does
    // not understand reads as RegType::none with its text as written. -1
    // (ENOENT) when missing.
    int query(RegRoot root, std::string_view path, std::string_view name, RegValue& out) const;
    // Names in file order, each name once whatever its letter case. -1 (ENOENT)
    // when the key does not exist.
    int subkeys(RegRoot root, std::string_view path, std::vector<std::string>& out) const;
    int value_names(RegRoot root, std::string_view path, std::vector<std::string>& out) const;

    // Adds the sections of the key and of its missing parents, each before
    // the first section below it or else at the end. 1 when the document
    // changed, 0 when the key existed.
    int create_key(RegRoot root, std::string_view path);
    // Replaces the value's line in place, or adds it after the key's last line
    // that is not blank (a key known only through a deeper section gets its
    // own section). 0, or -1: the errors of reg_value_line, ENOENT when the
    // key does not exist.
    int set_value(RegRoot root, std::string_view path, std::string_view name,
                  const RegValue& value);
    // Removes every line of that name in the key, so a hand-edited duplicate
    // does not come back. 0, or -1 (ENOENT) when there was none.
    int delete_value(RegRoot root, std::string_view path, std::string_view name);
    // Removes the key's sections and those below it. 0, or -1: ENOENT when it
    // does not exist, EINVAL for a root.
    int delete_key(RegRoot root, std::string_view path);
    // Puts "Windows Registry Editor Version 5.00" and a blank line first,
    // unless that line or "REGEDIT4" is there already.
    void add_file_header();

  private:
    // One logical line of a section: a value (continuation lines included),
    // or anything else (comment, blank, unknown text).
    struct Item {
        std::string raw;  // as read, continuation lines joined by CR LF
        bool is_value = false;
        std::string name;  // "" for the default value "@"
        RegValue value;    // type none for data of a kind this code leaves alone
    };
    // A "[...]" section, or the lines before the first one (empty header).
    struct Section {
        std::string header;   // the raw header line
        bool is_key = false;  // one of our two roots, not a "[-...]" removal
        RegRoot root = RegRoot::local_machine;
        std::string path;  // normalised, without the root
        std::vector<Item> items;
    };

    const Item* find_value(RegRoot root, const std::string& path, std::string_view name) const;
    Section& add_section(RegRoot root, const std::string& path);

    std::vector<Section> sections_{1};  // [0]: the lines before any section
};

}  // namespace platform::detail
