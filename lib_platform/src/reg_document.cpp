/*
 * Keeps a registry text as a vector of sections, each with its raw header line and its lines as
 * items, so that unedited text renders back as it was read, apart from line endings and a leading
 * UTF-8 byte order mark. parse splits the text into lines, starts a section at each "[" line,
 * joins continuation lines onto their value and sorts each value's data into string, dword or
 * none. Lookups go through normal_path and the case-blind same_name, and a key is found by its own
 * sections or by a deeper one, through is_key and is_below. Edits replace, insert or erase items
 * and sections in place, and add_section keeps a key tree together with a blank line after each
 * section.
 */
#include "reg_document.h"

#include "reg_hex_text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace platform::detail {

namespace {

constexpr std::string_view file_header = "Windows Registry Editor Version 5.00";
constexpr std::string_view old_file_header = "REGEDIT4";
constexpr std::string_view root_names[] = {"HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Letter case is ignored for ASCII letters; other UTF-8 text compares as bytes.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); i++)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    // Only spaces and tabs are stripped, and an all-blank line becomes empty, which is how blank
    // lines are recognised elsewhere.
    auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string normal_path(std::string_view path) {
    std::string out;
    std::size_t start = 0;
    // The loop runs once past the last separator so that the final part is kept. Empty parts from
    // doubled, leading or trailing separators are dropped, so "/x//y/" becomes "x\y".
    while (start <= path.size()) {
        auto end = path.find_first_of("\\/", start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) {
            if (!out.empty()) out += '\\';
            out.append(path.substr(start, end - start));
        }
        start = end + 1;
    }
    return out;
}

bool has_line_break(std::string_view s) {
    // The explicit length 3 keeps the NUL inside the set, so a NUL is refused along with CR and
    // LF.
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        // Only backslash and quote are escaped: these are the two escapes that unquote undoes.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Reads a quoted text at the start of `s` (which begins with '"'), undoing the
// two escapes. Returns the length taken, 0 when the closing quote is missing.
std::size_t unquote(std::string_view s, std::string& out) {
    out.clear();
    for (std::size_t i = 1; i < s.size(); i++) {
        char c = s[i];
        // The count includes both quotes, so for "ab"=1 it is 4.
        if (c == '"') return i + 1;
        // A backslash before any other character is kept as it stands.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) c = s[++i];
        out += c;
    }
    return 0;
}

std::string header_of(RegRoot root, const std::string& path) {
    std::string h = "[";
    // Index 0 names the local machine hive and 1 the current user, the same mapping parse_header
    // reads back.
    h += root_names[root == RegRoot::local_machine ? 0 : 1];
    if (!path.empty()) h += "\\" + path;
    return h + "]";
}

bool continues(std::string_view line) {
    line = trim(line);
    // A trailing backslash, with any blanks after it ignored, means the next line belongs to this
    // one.
    return !line.empty() && line.back() == '\\';
}

// The file cannot be understood as UTF-8 text; rewriting it would destroy it.
bool unreadable_text(std::string_view data) {
    return data.substr(0, 2) == "\xFF\xFE" || data.substr(0, 2) == "\xFE\xFF" ||
           data.find('\0') != std::string_view::npos;
}

// Names compare without case: a second spelling of one is not listed again.
void add_name_once(std::vector<std::string>& names, std::string name) {
    for (const std::string& have : names) {
        if (same_name(have, name)) return;
    }
    names.push_back(std::move(name));
}

}  // namespace

int reg_key_path(std::string_view path, std::string& out) {
    if (has_line_break(path)) {
        errno = EINVAL;
        return -1;
    }
    out = normal_path(path);
    return 0;
}

int reg_value_line(std::string_view name, const RegValue& v, std::string& out) {
    if (has_line_break(name) ||
        (v.type == RegType::string && v.text.find('\0') != std::string::npos)) {
        errno = EINVAL;  // a line break would end the line and corrupt the file
        return -1;
    }
    std::string raw = name.empty() ? std::string("@") : quoted(name);
    raw += '=';
    // A string holding CR or LF takes the hex(1) form, which fails only for text that is not
    // UTF-8.
    if (v.type == RegType::string && has_line_break(v.text)) {
        std::string data;
        if (!reg_hex_text_write(v.text, data)) {
            errno = EILSEQ;
            return -1;
        }
        raw += data;
    } else if (v.type == RegType::string) {
        raw += quoted(v.text);
    } else {
        // Sixteen bytes hold "dword:", eight digits and the NUL; 255 is written dword:000000ff.
        char hex[16];
        std::snprintf(hex, sizeof(hex), "dword:%08x", static_cast<unsigned>(v.dword));
        raw += hex;
    }
    out = std::move(raw);
    return 0;
}

namespace {

// The parts of parsing that need the private records, as free functions over
// them; the records are the document's own.
template <typename Section>
void parse_header(std::string_view line, Section& s) {
    // The raw header is kept for rendering even when its path is not understood.
    s.header = std::string(line);
    line = trim(line);
    auto close = line.rfind(']');
    // This is the text between '[' and the last ']', or everything after '[' when there is no ']'.
    // "[HKEY_CURRENT_USER\a]" gives HKEY_CURRENT_USER\a.
    std::string_view inner = line.substr(
        1, close == std::string_view::npos || close == 0 ? std::string_view::npos : close - 1);
    // A "[-...]" removal or empty brackets stays a non-key section: its items render but lookups
    // never find them.
    if (inner.empty() || inner.front() == '-') return;
    std::string full = normal_path(inner);
    std::string_view f = full;
    std::string_view root = f.substr(0, f.find('\\'));
    // The part before the first backslash is matched against both root names without case. The
    // rest of the normalised path becomes the key path, or "" for the root itself.
    for (int r = 0; r < 2; r++) {
        if (same_name(root, root_names[r])) {
            s.is_key = true;
            s.root = r == 0 ? RegRoot::local_machine : RegRoot::current_user;
            s.path = root.size() < f.size() ? std::string(f.substr(root.size() + 1)) : "";
        }
    }
}

template <typename Item>
void parse_value(Item& item) {
    std::string_view t = trim(item.raw);
    std::size_t taken;
    // The default value is written "@", and a quoted name has its escapes undone. Any other line
    // is not a value.
    if (!t.empty() && t.front() == '@') {
        item.name.clear();
        taken = 1;
    } else if (!t.empty() && t.front() == '"') {
        taken = unquote(t, item.name);
        if (taken == 0) return;
    } else {
        return;
    }
    std::string_view rest = trim(t.substr(taken));
    if (rest.empty() || rest.front() != '=') return;
    std::string_view data = trim(rest.substr(1));
    // From here on the line counts as a value even if its data is not understood, so lookups and
    // value_names see it.
    item.is_value = true;
    // A quoted string without its closing quote falls through to the other forms and ends as none.
    if (!data.empty() && data.front() == '"' && unquote(data, item.value.text) != 0) {
        item.value.type = RegType::string;
    } else if (reg_hex_text_read(data, item.value.text)) {
        item.value.type = RegType::string;
    } else if (data.size() > 6 && data.size() <= 14 && same_name(data.substr(0, 6), "dword:") &&
               data.find_first_not_of("0123456789abcdefABCDEF", 6) == std::string_view::npos) {
        item.value.type = RegType::dword;
        item.value.dword = static_cast<std::uint32_t>(
            std::strtoul(std::string(data.substr(6)).c_str(), nullptr, 16));
    } else {
        // Anything else, such as hex: data, keeps its text as written, with type none.
        item.value.type = RegType::none;
        item.value.text = std::string(data);
    }
}

template <typename Section>
bool is_key(const Section& s, RegRoot root, std::string_view path) {
    return s.is_key && s.root == root && same_name(s.path, path);
}

template <typename Section>
bool is_below(const Section& s, RegRoot root, std::string_view path) {
    // A descendant needs a strictly longer path. Under the root itself, every key with a nonempty
    // path is below.
    if (!s.is_key || s.root != root || s.path.size() <= path.size()) return false;
    if (path.empty()) return true;
    // The separator check keeps "a\bc" from counting as below "a\b", while "a\b\c" does count.
    return s.path[path.size()] == '\\' &&
           same_name(std::string_view(s.path).substr(0, path.size()), path);
}

}  // namespace

int RegDocument::parse(std::string_view data) {
    if (unreadable_text(data)) {
        errno = EILSEQ;
        return -1;
    }
    // Any earlier content is dropped, and section 0 collects the lines before the first header.
    sections_.assign(1, Section{});
    if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
    bool continuing = false;
    while (!data.empty()) {
        auto nl = data.find('\n');
        std::string_view line = data.substr(0, nl);
        // The last line need not end in a newline. The trailing CR is removed below, so CR LF and
        // LF files read alike.
        data.remove_prefix(nl == std::string_view::npos ? data.size() : nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        Section& cur = sections_.back();
        // While continuing, every line, even one that starts with '[' or ';', is joined to the
        // previous value with CR LF.
        if (continuing) {
            cur.items.back().raw.append("\r\n").append(line);
            continuing = continues(line);
            continue;
        }
        std::string_view t = trim(line);
        if (!t.empty() && t.front() == '[') {
            sections_.emplace_back();
            parse_header(line, sections_.back());
            continue;
        }
        Item item;
        item.raw = std::string(line);
        // Lines before any header, blank lines and ';' comments stay plain items.
        if (sections_.size() > 1 && !t.empty() && t.front() != ';') {
            parse_value(item);
            continuing = continues(line);
            if (continuing) {
                // The data is complete only with its continuation lines.
                item.value.type = RegType::none;
            }
        }
        cur.items.push_back(std::move(item));
    }
    return 0;
}

std::string RegDocument::render() const {
    std::string out;
    for (const Section& s : sections_) {
        // Section 0 has no header line. Every line ends in CR LF, whatever it ended with when
        // read.
        if (!s.header.empty()) out.append(s.header).append("\r\n");
        for (const Item& item : s.items) out.append(item.raw).append("\r\n");
    }
    return out;
}

bool RegDocument::key_exists(RegRoot root, std::string_view path) const {
    std::string p = normal_path(path);
    // The root always exists, even in an empty document.
    if (p.empty()) return true;
    for (const Section& s : sections_)
        if (is_key(s, root, p) || is_below(s, root, p)) return true;
    return false;
}

const RegDocument::Item* RegDocument::find_value(RegRoot root, const std::string& path,
                                                 std::string_view name) const {
    // A key may have several sections, and the first match in file order wins.
    for (const Section& s : sections_)
        if (is_key(s, root, path))
            for (const Item& item : s.items)
                if (item.is_value && same_name(item.name, name)) return &item;
    return nullptr;
}

int RegDocument::query(RegRoot root, std::string_view path, std::string_view name,
                       RegValue& out) const {
    const Item* item = find_value(root, normal_path(path), name);
    if (item == nullptr) {
        errno = ENOENT;
        return -1;
    }
    out = item->value;
    return 0;
}

int RegDocument::subkeys(RegRoot root, std::string_view path, std::vector<std::string>& out) const {
    out.clear();
    if (!key_exists(root, path)) {
        errno = ENOENT;
        return -1;
    }
    std::string p = normal_path(path);
    // This skips the parent path and its separator: for "a", a section "a\b\c" leaves "b\c" and
    // yields "b".
    std::size_t skip = p.empty() ? 0 : p.size() + 1;
    for (const Section& s : sections_) {
        if (!is_below(s, root, p)) continue;
        std::string_view rest = std::string_view(s.path).substr(skip);
        add_name_once(out, std::string(rest.substr(0, rest.find('\\'))));
    }
    return 0;
}

int RegDocument::value_names(RegRoot root, std::string_view path,
                             std::vector<std::string>& out) const {
    out.clear();
    if (!key_exists(root, path)) {
        errno = ENOENT;
        return -1;
    }
    std::string p = normal_path(path);
    // Values from every section of the key are merged, each name once.
    for (const Section& s : sections_) {
        if (!is_key(s, root, p)) continue;
        for (const Item& item : s.items) {
            if (item.is_value) add_name_once(out, item.name);
        }
    }
    return 0;
}

// Before the first key below it, so a tree stays together, else at the end
// after a blank line.
RegDocument::Section& RegDocument::add_section(RegRoot root, const std::string& path) {
    Section s;
    s.header = header_of(root, path);
    s.is_key = true;
    s.root = root;
    s.path = path;
    s.items.push_back(Item{});  // the blank line that ends a section
    // Section 0 is never a key, so the search starts at 1; insert hands back the new element.
    for (std::size_t i = 1; i < sections_.size(); i++)
        if (is_below(sections_[i], root, path))
            return *sections_.insert(sections_.begin() + static_cast<long>(i), std::move(s));
    Section& last = sections_.back();
    // A blank line goes before the new section when the last section ends in text, or when it has
    // no items and is not section 0. An empty document therefore gets no leading blank.
    if (!last.items.empty() ? !trim(last.items.back().raw).empty() : sections_.size() > 1)
        last.items.push_back(Item{});
    sections_.push_back(std::move(s));
    return sections_.back();
}

int RegDocument::create_key(RegRoot root, std::string_view path) {
    std::string p = normal_path(path);
    // The root and existing keys change nothing and give 0.
    if (key_exists(root, p)) return 0;
    // Parents first, each one that is missing.
    for (std::size_t end = 0; end != std::string::npos;) {
        // Each pass ends the prefix at the next backslash, and then at npos for the full path, so
        // "a\b\c" tries "a", "a\b" and "a\b\c".
        end = p.find('\\', end + 1);
        std::string prefix = p.substr(0, end);
        if (!key_exists(root, prefix)) add_section(root, prefix);
    }
    return 1;
}

int RegDocument::set_value(RegRoot root, std::string_view path, std::string_view name,
                           const RegValue& value) {
    std::string raw;
    // The line is built before the key check, so an unstorable value fails with EINVAL or EILSEQ
    // even for a missing key.
    if (reg_value_line(name, value, raw) != 0) return -1;
    std::string p = normal_path(path);
    if (!key_exists(root, p)) {
        errno = ENOENT;
        return -1;
    }
    Item item;
    item.raw = std::move(raw);
    item.is_value = true;
    item.name = std::string(name);
    item.value = value;
    // Only the first matching line across the key's sections is replaced; any later duplicate
    // stays.
    for (Section& s : sections_) {
        if (!is_key(s, root, p)) continue;
        for (Item& have : s.items) {
            if (have.is_value && same_name(have.name, name)) {
                have = std::move(item);  // the line takes the name as spelled now
                return 0;
            }
        }
    }
    // A key that exists only through a deeper section has no section yet, so one is added.
    Section* sec = nullptr;
    for (Section& s : sections_)
        if (is_key(s, root, p)) {
            sec = &s;
            break;
        }
    if (sec == nullptr) sec = &add_section(root, p);
    // After the last line that is not blank, so the blank line that separates
    // sections stays last.
    auto at = sec->items.end();
    while (at != sec->items.begin() && trim((at - 1)->raw).empty()) --at;
    // A last line that ends in a backslash (a file cut short) would take the
    // new line in as its continuation when read again: a blank line ends it.
    if (at != sec->items.begin() && continues((at - 1)->raw))
        at = sec->items.insert(at, Item{}) + 1;
    sec->items.insert(at, std::move(item));
    return 0;
}

int RegDocument::delete_value(RegRoot root, std::string_view path, std::string_view name) {
    std::string p = normal_path(path);
    bool found = false;
    for (Section& s : sections_) {
        if (!is_key(s, root, p)) continue;
        // found collects a hit from any of the key's sections, so a match in just one of them
        // gives 0.
        std::erase_if(s.items, [&](const Item& item) {
            bool hit = item.is_value && same_name(item.name, name);
            found = found || hit;
            return hit;
        });
    }
    if (!found) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

int RegDocument::delete_key(RegRoot root, std::string_view path) {
    std::string p = normal_path(path);
    // The empty path is the root, which key_exists would always report as existing.
    if (p.empty()) {
        errno = EINVAL;  // a root cannot be removed
        return -1;
    }
    if (!key_exists(root, p)) {
        errno = ENOENT;
        return -1;
    }
    // Whole sections go, including their comments and every descendant's lines.
    std::erase_if(sections_,
                  [&](const Section& s) { return is_key(s, root, p) || is_below(s, root, p); });
    return 0;
}

void RegDocument::add_file_header() {
    // Either header anywhere in section 0 counts, not only on its first line.
    for (const Item& item : sections_[0].items) {
        std::string_view t = trim(item.raw);
        if (t == file_header || t == old_file_header) return;
    }
    auto& items = sections_[0].items;
    Item head;
    head.raw = std::string(file_header);
    // An existing leading blank line is reused as the separator.
    bool blank_follows = !items.empty() && trim(items.front().raw).empty();
    if (!blank_follows) items.insert(items.begin(), Item{});
    items.insert(items.begin(), std::move(head));
}

}  // namespace platform::detail
