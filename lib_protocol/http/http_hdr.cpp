// The common header: entries, the common-field walk, version, output, clone.
#include "http_hdr.h"

#include <algorithm>
#include <cstring>

#include "acl_msg.h"
#include "http_text.h"

using http_text::iequals;

namespace {

// A name ends at the first space, tab or colon. So "GET /x HTTP/1.1" splits into "GET" and "/x
// HTTP/1.1", and "Host: a:80" into "Host" and "a:80": only the separators right after the name are
// skipped, and colons later in the value stay.
bool is_entry_sep(char c) { return c == ' ' || c == '\t' || c == ':'; }

}  // namespace

// Entries ------------------------------------------------------------------

HTTP_HDR_ENTRY* http_hdr_entry_new2(const char* line, size_t len) {
    static const char myname[] = "http_hdr_entry_new";

    size_t name_end = 0;
    while (name_end < len && !is_entry_sep(line[name_end])) name_end++;
    // A line that starts with a separator has no name; it is logged and no entry is made.
    if (name_end == 0) {
        acl_msg_error("%s, %s(%d): invalid data=%s", __FILE_NAME__, myname, __LINE__,
                      std::string(line, len).c_str());
        return nullptr;
    }
    size_t value_begin = name_end;
    while (value_begin < len && is_entry_sep(line[value_begin])) value_begin++;
    // A name with nothing after its separators, such as "X-A:" or "X-A: ", gives no entry and no
    // log line.
    if (value_begin == len) return nullptr;

    auto* entry = new HTTP_HDR_ENTRY;
    entry->name.assign(line, name_end);
    // Trailing blanks in the value are kept as they are.
    entry->value.assign(line + value_begin, len - value_begin);
    return entry;
}

HTTP_HDR_ENTRY* http_hdr_entry_new(const char* line) {
    if (line == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_entry_new", __LINE__);
    return http_hdr_entry_new2(line, std::strlen(line));
}

HTTP_HDR_ENTRY* http_hdr_entry_build(const char* name, const char* value) {
    if (name == nullptr || value == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_entry_build", __LINE__);
    auto* entry = new HTTP_HDR_ENTRY;
    entry->name = name;
    entry->value = value;
    return entry;
}

void http_hdr_entry_free(HTTP_HDR_ENTRY* entry) { delete entry; }

void http_hdr_append_entry(HTTP_HDR* hdr, HTTP_HDR_ENTRY* entry) {
    if (hdr == nullptr || entry == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_append_entry", __LINE__);
    // The header's entry list takes ownership of the entry; nothing checks for a name that is
    // already there.
    hdr->entries.emplace_back(entry);
}

HTTP_HDR_ENTRY* http_hdr_entry(const HTTP_HDR* hdr, const char* name) {
    if (hdr == nullptr || name == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_entry", __LINE__);
    // The match ignores case and includes entry 0, the start line. With duplicate names, only the
    // first is ever returned.
    for (const auto& entry : hdr->entries) {
        if (iequals(entry->name, name)) return entry.get();
    }
    return nullptr;
}

const char* http_hdr_entry_value(const HTTP_HDR* hdr, const char* name) {
    const HTTP_HDR_ENTRY* entry = http_hdr_entry(hdr, name);
    return entry != nullptr ? entry->value.c_str() : nullptr;
}

int http_hdr_entry_replace(HTTP_HDR* hdr, const char* name, const char* value, int force) {
    if (value == nullptr)
        acl_msg_fatal("%s, %s(%d): value null", __FILE_NAME__, "http_hdr_entry_replace", __LINE__);
    HTTP_HDR_ENTRY* entry = http_hdr_entry(hdr, name);
    if (entry != nullptr) {
        // Only the first entry with this name changes; later duplicates keep their old values.
        entry->value = value;
        return 0;
    }
    // With force at 0 and no entry of that name, nothing is added and -1 is returned.
    if (!force) return -1;
    http_hdr_append_entry(hdr, http_hdr_entry_build(name, value));
    return 0;
}

// Hides the first matching entry by overwriting its first byte with '_', so "Cookie" becomes
// "_ookie". Lookups by the old name then miss it, but http_hdr_build still writes it out.
int http_hdr_entry_off(HTTP_HDR* hdr, const char* name) {
    HTTP_HDR_ENTRY* entry = http_hdr_entry(hdr, name);
    if (entry == nullptr) return -1;
    // Names found by a lookup are never empty: an empty name matches only an
    // empty query, and then there is nothing to overwrite.
    if (!entry->name.empty()) entry->name[0] = '_';
    return 0;
}

// Appends even if the name is already there; a null name or value is fatal in
// http_hdr_entry_build.
void http_hdr_put_str(HTTP_HDR* hdr, const char* name, const char* value) {
    http_hdr_append_entry(hdr, http_hdr_entry_build(name, value));
}

int http_hdr_entry_delete(HTTP_HDR* hdr, const char* name) {
    if (hdr == nullptr || name == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_entry_delete", __LINE__);
    // The case-insensitive name test goes to http_hdr_entry_delete_if, and its result is passed
    // back unchanged.
    return http_hdr_entry_delete_if(
        hdr, [name](const HTTP_HDR_ENTRY& e) { return iequals(e.name, name); });
}

// Reading ------------------------------------------------------------------

namespace {

// The fault of one non-empty line, `first` telling whether it is the start
// line. Lines are taken as they arrive: the entry built from a faulty line
// would be forwarded in a form that another reader may take apart otherwise.
int line_fault(const char* line, size_t len, bool first) {
    // Trailing CR and LF were already stripped by http_hdr_feed_line, so any CR or NUL found here
    // is inside the line, as in "A: b\rc".
    if (std::memchr(line, '\r', len) != nullptr || std::memchr(line, '\0', len) != nullptr)
        return HTTP_HDR_LINE_CTL;
    // Checked before the start-line test, so even a first line that opens with a byte is_blank
    // accepts counts as a fold.
    if (http_text::is_blank(line[0])) return HTTP_HDR_LINE_FOLD;
    // The start line is checked only for control bytes and folding, not for a colon.
    if (first) return HTTP_HDR_LINE_OK;
    const char* colon = static_cast<const char*>(std::memchr(line, ':', len));
    if (colon == nullptr) return HTTP_HDR_LINE_FIELD;
    for (const char* p = line; p < colon; p++) {
        if (!http_text::is_tchar(*p)) return HTTP_HDR_LINE_FIELD;
    }
    // Every byte before the colon must pass is_tchar, and the name must not be empty: ": x" fails
    // here because its colon is the first byte.
    return colon == line ? HTTP_HDR_LINE_FIELD : HTTP_HDR_LINE_OK;
}

}  // namespace

// Trailing CR and LF bytes are stripped first, in any number, so "Host: a\r\n" is handled with len
// 7.
int http_hdr_feed_line(HTTP_HDR* hdr, const char* line, size_t len) {
    static const char myname[] = "http_hdr_feed_line";

    while (len > 0 && (line[len - 1] == '\r' || line[len - 1] == '\n')) len--;
    // Counted before the empty-line test, so the blank line that ends the header also counts
    // against max_lines. A max_lines of 0 or less sets no limit.
    hdr->cur_lines++;
    if (hdr->max_lines > 0 && hdr->cur_lines > hdr->max_lines) {
        acl_msg_error("%s(%d): cur_lines(%d) > max_lines(%d)", myname, __LINE__, hdr->cur_lines,
                      hdr->max_lines);
        return HTTP_CHAT_ERR_TOO_MANY_LINES;
    }
    // The +2 stands for the line's CRLF, however many end bytes were really stripped: "Host:
    // a\r\n" adds 9. Going over the byte limit returns the same code as going over the line limit.
    hdr->bytes += static_cast<int64_t>(len) + 2;
    if (hdr->bytes > HTTP_HDR_MAX_BYTES) {
        acl_msg_error("%s(%d): header bytes(%lld) > max(%d)", myname, __LINE__,
                      static_cast<long long>(hdr->bytes), HTTP_HDR_MAX_BYTES);
        return HTTP_CHAT_ERR_TOO_MANY_LINES;
    }
    // Empty lines before the first non-empty line are counted but skipped, so stray CRLFs before
    // the start line are allowed. The first empty line after that ends the header with
    // HTTP_CHAT_OK.
    if (len == 0) return hdr->valid_lines > 0 ? HTTP_CHAT_OK : HTTP_HDR_FEED_MORE;

    // Only the first fault is kept, since later lines are not checked once one is set. valid_lines
    // at 0 marks the start line.
    if (hdr->line_fault == HTTP_HDR_LINE_OK)
        hdr->line_fault = line_fault(line, len, hdr->valid_lines == 0);
    hdr->valid_lines++;
    // A line that gives no entry (no name or no value) still counts in valid_lines and was still
    // checked for faults; it is just not stored.
    HTTP_HDR_ENTRY* entry = http_hdr_entry_new2(line, len);
    if (entry != nullptr) http_hdr_append_entry(hdr, entry);
    return HTTP_HDR_FEED_MORE;
}

// Parsing ------------------------------------------------------------------

void http_hdr_list_members(const std::string& value, std::vector<std::string>& out) {
    // Splits at commas, trims each member and drops the empty ones: " gzip , ,chunked" gives
    // "gzip" and "chunked". Members are appended to `out` without clearing it, and http_hdr_parse
    // relies on this to gather codings from repeated fields.
    size_t begin = 0;
    for (;;) {
        size_t comma = value.find(',', begin);
        std::string member = http_text::trim(
            value.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (!member.empty()) out.push_back(std::move(member));
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
}

int http_hdr_parse(HTTP_HDR* hdr) {
    static const char myname[] = "http_hdr_parse";

    if (hdr == nullptr) acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, myname, __LINE__);

    // A header may be parsed again after it was edited: start from scratch.
    hdr->keep_alive = 0;
    hdr->content_length = -1;
    hdr->chunked = 0;
    hdr->transfer_encoding = 0;
    hdr->framing_conflict = HTTP_HDR_FRAMING_OK;
    // The fields above are reset before this early return, so a header with a faulty line reads as
    // having no length, no chunking and no keep-alive.
    if (hdr->line_fault != HTTP_HDR_LINE_OK) {
        acl_msg_error("%s: invalid header line, fault(%d)", myname, hdr->line_fault);
        return -1;
    }

    std::vector<std::string> codings;
    bool have_length = false;
    // Starts at 1 because entry 0 is the start line.
    for (size_t i = 1; i < hdr->entries.size(); i++) {
        const HTTP_HDR_ENTRY& entry = *hdr->entries[i];
        const std::string& name = entry.name;
        if (iequals(name, "Connection") || iequals(name, "Proxy-Connection")) {
            // The whole value must equal "keep-alive", ignoring case: "keep-alive, Upgrade" does
            // not count. Once set, a later "close" does not clear it.
            if (iequals(entry.value, "keep-alive")) hdr->keep_alive = 1;
        } else if (iequals(name, "Content-Length")) {
            // "5, 5" and repeated fields are one length when all agree.
            std::vector<std::string> values;
            http_hdr_list_members(entry.value, values);
            // A value with no members, such as "," or only blanks, is passed to parse_length as it
            // stands.
            if (values.empty()) values.push_back(entry.value);
            for (const std::string& v : values) {
                int64_t length = 0;
                // One bad member fails the whole parse, and the fields keep whatever was set
                // before it.
                if (!http_text::parse_length(v, &length)) {
                    acl_msg_error("%s: content_length(%s) invalid", myname, entry.value.c_str());
                    return -1;
                }
                // With "5, 6", the second member differs from the first and records a length
                // conflict; content_length is left at 6 until the conflict clears it below.
                if (have_length && length != hdr->content_length)
                    hdr->framing_conflict = HTTP_HDR_FRAMING_LENGTHS;
                hdr->content_length = length;
                have_length = true;
            }
        } else if (iequals(name, "Transfer-Encoding")) {
            hdr->transfer_encoding = 1;
            // Codings from every Transfer-Encoding field are gathered into one list, so "gzip" and
            // then "chunked" on separate lines still ends in chunked.
            http_hdr_list_members(entry.value, codings);
        }
    }
    // Chunked framing is taken only when "chunked" is the last coding: "chunked, gzip" gives 0
    // while transfer_encoding stays 1.
    hdr->chunked = !codings.empty() && iequals(codings.back(), "chunked");
    // Any Content-Length next to any Transfer-Encoding is a conflict, whether or not the body is
    // chunked.
    if (hdr->transfer_encoding && have_length) hdr->framing_conflict = HTTP_HDR_FRAMING_TE_CL;
    if (hdr->framing_conflict != HTTP_HDR_FRAMING_OK) {
        // No length both sides would read alike: only the close ends the body.
        hdr->content_length = -1;
        hdr->chunked = 0;
    }
    return 0;
}

// Accepts "HTTP/major.minor" with the prefix in any case, as in "http/1.0". "HTTP/1" fails for
// lack of a dot, and "HTTP/.1" for lack of digits. Text after the minor number is not examined.
int http_hdr_parse_version(HTTP_HDR* hdr, const char* text) {
    static const char myname[] = "http_hdr_parse_version";

    if (hdr == nullptr || text == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, myname, __LINE__);
    std::string s(text);
    if (!http_text::istarts_with(s, "HTTP/")) return -1;

    // "major.minor", each a decimal number that fits 32 bits.
    unsigned parts[2] = {0, 0};
    size_t i = 5;
    for (int p = 0; p < 2; p++) {
        if (p == 1) {
            if (i >= s.size() || s[i] != '.') return -1;
            i++;
        }
        size_t digits = 0;
        uint64_t value = 0;
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; i++, digits++) {
            value = value * 10 + static_cast<uint64_t>(s[i] - '0');
            // The check runs after each digit. The largest value it can see is 4294967295*10+9,
            // which still fits in 64 bits, so the test happens before any wrap.
            if (value > UINT32_MAX) return -1;
        }
        if (digits == 0) return -1;
        parts[p] = static_cast<unsigned>(value);
    }
    // Written only on success, always as "HTTP" whatever the case of the text; on failure the
    // header is left as it was.
    std::strcpy(hdr->proto, "HTTP");
    hdr->version_major = parts[0];
    hdr->version_minor = parts[1];
    return 0;
}

// Output -------------------------------------------------------------------

void http_hdr_build(const HTTP_HDR* hdr, std::string& buf) {
    // Appends to `buf` without clearing it. Entries [GET, "/ HTTP/1.1"] and [Host, "a"] give "GET
    // / HTTP/1.1\r\nHost: a\r\n\r\n".
    if (hdr == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_build", __LINE__);
    for (size_t i = 0; i < hdr->entries.size(); i++) {
        const HTTP_HDR_ENTRY& entry = *hdr->entries[i];
        buf += entry.name;
        // Entry 0 is the start line, so its name and value are joined by a space, not ": ".
        buf += i == 0 ? " " : ": ";
        buf += entry.value;
        buf += "\r\n";
    }
    buf += "\r\n";
}

void http_hdr_print(const HTTP_HDR* hdr, const char* msg) {
    static const char myname[] = "http_hdr_print";

    if (hdr == nullptr) acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, myname, __LINE__);
    // An empty header only logs a note; a null msg is printed as an empty string.
    if (hdr->entries.empty()) {
        acl_msg_info("%s, %s(%d): array empty", __FILE_NAME__, myname, __LINE__);
        return;
    }
    acl_msg_info("------------- in %s - msg=(%s)----------------", myname, msg ? msg : "");
    for (size_t i = 0; i < hdr->entries.size(); i++) {
        const HTTP_HDR_ENTRY& entry = *hdr->entries[i];
        acl_msg_info("%s%s%s", entry.name.c_str(), i == 0 ? " " : ": ", entry.value.c_str());
    }
    acl_msg_info("--------------- end -----------------");
}

void http_hdr_fprint(std::FILE* fp, const HTTP_HDR* hdr, const char* msg) {
    static const char myname[] = "http_hdr_fprint";

    if (fp == nullptr || hdr == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, myname, __LINE__);
    // This note goes to the log, not to `fp`.
    if (hdr->entries.empty()) {
        acl_msg_info("%s, %s(%d): array empty", __FILE_NAME__, myname, __LINE__);
        return;
    }
    std::fprintf(fp, "------------- in %s - (%s)----------------\r\n", myname, msg ? msg : "");
    for (size_t i = 0; i < hdr->entries.size(); i++) {
        const HTTP_HDR_ENTRY& entry = *hdr->entries[i];
        std::fprintf(fp, "%s%s%s\r\n", entry.name.c_str(), i == 0 ? " " : ": ",
                     entry.value.c_str());
    }
    std::fprintf(fp, "--------------- end -----------------\r\n");
}

// Lifetime -----------------------------------------------------------------

void http_hdr_clone(const HTTP_HDR* src, HTTP_HDR* dst) {
    if (src == nullptr || dst == nullptr)
        acl_msg_fatal("%s, %s(%d): input null", __FILE_NAME__, "http_hdr_clone", __LINE__);
    // The counters and line_fault are copied too, so a clone of a header with a faulty line also
    // fails http_hdr_parse, and feeding more lines to it keeps the same limits.
    std::memcpy(dst->proto, src->proto, sizeof(dst->proto));
    dst->version_major = src->version_major;
    dst->version_minor = src->version_minor;
    dst->keep_alive = src->keep_alive;
    dst->content_length = src->content_length;
    dst->chunked = src->chunked;
    dst->transfer_encoding = src->transfer_encoding;
    dst->framing_conflict = src->framing_conflict;
    dst->line_fault = src->line_fault;
    dst->bytes = src->bytes;
    dst->max_lines = src->max_lines;
    dst->cur_lines = src->cur_lines;
    dst->valid_lines = src->valid_lines;
    // The destination's old entries are freed before the deep copies are made; at least
    // HTTP_HDR_ENTRIES_INIT slots are reserved.
    dst->entries.clear();
    dst->entries.reserve(src->entries.size() > HTTP_HDR_ENTRIES_INIT ? src->entries.size()
                                                                     : HTTP_HDR_ENTRIES_INIT);
    for (const auto& entry : src->entries) dst->entries.emplace_back(new HTTP_HDR_ENTRY(*entry));
    // A reader's state belongs to the stream it reads; the clone starts without.
}

void http_hdr_reset(HTTP_HDR* hdr) {
    hdr->proto[0] = '\0';
    hdr->version_major = 0;
    hdr->version_minor = 0;
    hdr->keep_alive = 0;
    hdr->content_length = -1;
    hdr->chunked = 0;
    hdr->transfer_encoding = 0;
    hdr->framing_conflict = HTTP_HDR_FRAMING_OK;
    // Clearing line_fault and the counters lets http_hdr_feed_line start over; max_lines is left
    // alone, so a limit set once holds across resets.
    hdr->line_fault = HTTP_HDR_LINE_OK;
    hdr->bytes = 0;
    hdr->cur_lines = 0;
    hdr->valid_lines = 0;
    hdr->entries.clear();
    // The reader state is kept: a reset header may be read again at once.
}

void http_hdr_free_members(HTTP_HDR* hdr) {
    hdr->entries.clear();
    // Entries are freed before the reader state, which is released through whatever free function
    // the reader installed.
    if (hdr->chat_ctx != nullptr && hdr->chat_free != nullptr) hdr->chat_free(hdr->chat_ctx);
    // Nulled so that a second call does not free the reader state again.
    hdr->chat_ctx = nullptr;
}
