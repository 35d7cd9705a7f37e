// Page title capture: the title list and the steps of a relayed page.
#include "proxy/html_title.h"

#include <iconv.h>
#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "acl_debug_sections.h"
#include "acl_msg.h"
#include "html_title_steps.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "proxy_entry.h"

namespace {

constexpr std::size_t kCharsetSearch = 255;  // page bytes searched for a declared character set
constexpr std::size_t kTypeMax = 255;        // bytes of Content-Type looked at
constexpr std::size_t kCharsetMax = 63;      // longest character set name kept
// What a page that shows a video holds: a Flash object, or an HTML5 media
// element or its source.
const char* const kVideoMarkers[] = {"x-shockwave-flash", "<video", "<source"};
constexpr std::size_t kLongestMarker = sizeof("x-shockwave-flash") - 1;
static_assert(APROXY_PAGE_BUF == HTML_TITLE_PAGE_MAX, "the page buffer holds what is looked at");

struct TITLE_ITEM {
    std::string url;  // "http://host/url" of the page
    std::string title;
    time_t time;  // capture time
};

struct TITLE_LIST {
    std::mutex mu;
    std::deque<TITLE_ITEM> items;  // oldest first
};

// Made once by html_title_init before any thread reads it; never freed.
std::atomic<TITLE_LIST*> g_list{nullptr};
std::once_flag g_list_once;
std::atomic<HTML_TITLE_CLOCK_FN> g_clock{nullptr};

time_t title_now() {
    HTML_TITLE_CLOCK_FN fn = g_clock.load();
    if (fn != nullptr) return fn();
    // The list never leaves the process: a clock that is not set back keeps
    // the ages right.
    return static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Case-insensitive search of `needle` in hay[from, end); npos when absent.
std::size_t find_nocase(const std::string& hay, std::size_t from, const char* needle) {
    const std::size_t n = std::strlen(needle);
    if (from > hay.size() || hay.size() - from < n) return std::string::npos;
    for (std::size_t i = from; i + n <= hay.size(); ++i)
        if (strncasecmp(hay.data() + i, needle, n) == 0) return i;
    return std::string::npos;
}

std::string page_url(const APROXY_ENTRY* entry) {
    std::string url;
    url.reserve(HTML_TITLE_URL_INIT);
    url.append(aproxy_scheme(entry)).append(entry->hdr_req->host).append(entry->hdr_req->url_part);
    return url;
}

// Removes the items HTML_TITLE_LIFETIME seconds old or older, oldest first;
// the caller holds the list's mutex.
void html_title_timeout(TITLE_LIST* list, time_t now) {
    while (!list->items.empty() && now - list->items.front().time >= HTML_TITLE_LIFETIME) {
        const TITLE_ITEM& item = list->items.front();
        acl_debug(ACL_DEBUG_TITLE, 2)("%s(%d): delete one, title(%s), url(%s)", __func__, __LINE__,
                                      item.title.c_str(), item.url.c_str());
        list->items.pop_front();
    }
}

// The page of a listed item: a response that names it as its Referer is a
// frame, script or image of that page.
bool referrer_listed(TITLE_LIST* list, const char* referer) {
    std::lock_guard<std::mutex> lock(list->mu);
    for (auto it = list->items.rbegin(); it != list->items.rend(); ++it)
        if (strcasecmp(it->url.c_str(), referer) == 0) return true;
    return false;
}

// The value of the first "charset=" in `text` (any case): after quotes and
// blanks, up to ";", ",", ":" or a quote, and also up to a blank, a line end
// or ">", which end an unquoted value in a meta tag (<meta charset=utf-8>).
// Empty when there is none.
std::string charset_in(const std::string& text) {
    std::size_t at = find_nocase(text, 0, "charset=");
    if (at == std::string::npos) return "";
    at += 8;
    while (at < text.size() &&
           (text[at] == '"' || text[at] == '\'' || text[at] == ' ' || text[at] == '\t'))
        ++at;
    std::string value;
    while (at < text.size() && value.size() < kCharsetMax &&
           std::strchr(";,:\"' \t\r\n>", text[at]) == nullptr && text[at] != '\0')
        value.push_back(text[at++]);
    return value;
}

// At most HTML_TITLE_MAX - 1 bytes of a title, cut before a double-byte
// character rather than through it: the desktop program decodes the caption
// as GBK, and half a character would make the whole caption undecodable.
std::string cut_title(const char* title, std::size_t len) {
    const std::size_t max = HTML_TITLE_MAX - 1;
    if (len <= max) return std::string(title, len);
    std::size_t keep = 0;
    while (keep < max) {
        std::size_t step = static_cast<unsigned char>(title[keep]) >= 0x81 ? 2 : 1;
        if (keep + step > max) break;
        keep += step;
    }
    return std::string(title, keep);
}

// Length of the GBK character at s[0, left), 0 when there is none: the
// desktop program decodes captions with this converter, so what it refuses
// is what is replaced here.
std::size_t gbk_char_len(iconv_t cd, const unsigned char* s, std::size_t left) {
    for (std::size_t n = 1; n <= 2 && n <= left; ++n) {
        char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(s));
        std::size_t src_left = n;
        char out[8];
        char* dst = out;
        std::size_t dst_left = sizeof(out);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        if (iconv(cd, &src, &src_left, &dst, &dst_left) != static_cast<std::size_t>(-1) &&
            src_left == 0)
            return n;
    }
    return 0;
}

void end_steps(APROXY_ENTRY* entry) { entry->title_state = STATUS_END; }

}  // namespace

void html_title_init(int cap_title) {
    if (!cap_title) return;
    std::call_once(g_list_once, [] { g_list.store(new TITLE_LIST); });
}

void html_title_set_clock(HTML_TITLE_CLOCK_FN fn) { g_clock.store(fn); }

int html_title_pop(char* buf, std::size_t size) {
    if (buf == nullptr || size == 0) return -1;
    buf[0] = '\0';
    TITLE_LIST* list = g_list.load();
    if (list == nullptr) return -1;
    const time_t now = title_now();
    std::lock_guard<std::mutex> lock(list->mu);
    for (auto it = list->items.end(); it != list->items.begin();) {
        --it;
        const time_t age = now - it->time;
        if (age < 0 || age >= HTML_TITLE_LIFETIME) continue;
        std::size_t n = std::min(size - 1, it->title.size());
        std::memcpy(buf, it->title.data(), n);
        buf[n] = '\0';
        list->items.erase(it);
        return 0;
    }
    return -1;
}

void html_title_text(char* title, std::size_t len) {
    if (title == nullptr) return;
    iconv_t cd = iconv_open("UTF-8", "GBK");
    auto* s = reinterpret_cast<unsigned char*>(title);
    std::size_t i = 0;
    while (i < len) {
        const unsigned char b = s[i];
        if (b < 0x20 || b == 0x7F) {
            s[i++] = ' ';
            continue;
        }
        if (b < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n =
            cd == reinterpret_cast<iconv_t>(-1) ? 0 : gbk_char_len(cd, s + i, len - i);
        if (n == 0) {
            s[i++] = '?';  // without a converter nothing above ASCII is known to be text
            continue;
        }
        i += n;
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
}

int html_utf8_to_gbk(const char* in, std::size_t len, char* out, std::size_t size) {
    iconv_t cd = iconv_open("CP936", "UTF-32LE");
    if (cd == reinterpret_cast<iconv_t>(-1)) return -1;
    const auto* s = reinterpret_cast<const unsigned char*>(in);
    std::size_t i = 0, o = 0;
    auto put = [&](unsigned char c) {
        if (o < size) out[o++] = static_cast<char>(c);
    };
    // The loop stops two bytes before the end: a sequence is only decoded
    // when all three of its bytes are there.
    while (len >= 3 && i < len - 2) {
        const unsigned char b = s[i];
        // Well-formed as RFC 3629 says: no overlong form, no surrogate.
        const bool three = (b & 0xF0) == 0xE0 && (s[i + 1] & 0xC0) == 0x80 &&
                           (s[i + 2] & 0xC0) == 0x80 && !(b == 0xE0 && s[i + 1] < 0xA0) &&
                           !(b == 0xED && s[i + 1] >= 0xA0);
        if (b < 0x81 || !three) {
            put(b);
            ++i;
            continue;
        }
        const uint32_t cp = ((b & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        const unsigned char cp_bytes[4] = {static_cast<unsigned char>(cp),
                                           static_cast<unsigned char>(cp >> 8), 0, 0};
        char gbk[4];
        char* src = reinterpret_cast<char*>(const_cast<unsigned char*>(cp_bytes));
        char* dst = gbk;
        std::size_t src_left = sizeof(cp_bytes), dst_left = sizeof(gbk);
        iconv(cd, nullptr, nullptr, nullptr, nullptr);  // a fresh state per code point
        if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<std::size_t>(-1)) {
            // Code page 936 has no character for this code point: it is
            // written as "?", so the title keeps its length and stays text.
            put('?');
        } else {
            // Two bytes, high byte first; the euro sign alone is one (0x80).
            for (char* p = gbk; p < dst; ++p) put(static_cast<unsigned char>(*p));
        }
        i += 3;
    }
    while (i < len && s[i] <= 0x80) put(s[i++]);
    iconv_close(cd);
    return static_cast<int>(o);
}

// ---------------------------------------------------------------- the steps

void html_title_feed(APROXY_ENTRY* entry, const char* data, int dlen) {
    if (dlen > 0 && entry->page_buf.size() < HTML_TITLE_PAGE_MAX) {
        std::size_t room = HTML_TITLE_PAGE_MAX - entry->page_buf.size();
        entry->page_buf.append(data, std::min(room, static_cast<std::size_t>(dlen)));
    }
    if (entry->title_state == STATUS_NULL) html_head_buffer(entry);
    if (entry->title_state == STATUS_HEAD_OK) html_head_parse(entry);
    if (entry->title_state == STATUS_TITLE_OK) html_flash_check(entry);
}

void html_head_buffer(APROXY_ENTRY* entry) {
    TITLE_LIST* list = g_list.load();
    if (list == nullptr) return;
    const time_t now = title_now();
    if (entry->title_cleaned == 0 || now - entry->title_cleaned > HTML_TITLE_LIFETIME) {
        std::lock_guard<std::mutex> lock(list->mu);
        html_title_timeout(list, now);
        entry->title_cleaned = now;
    }
    if (entry->title_state != STATUS_NULL) {
        acl_msg_error("%s(%d): parse_title_status(%d) != STATUS_NULL", __func__, __LINE__,
                      entry->title_state);
        end_steps(entry);
        return;
    }
    const int status = entry->hdr_res->reply_status;
    if (status != 200 && status != 206) {
        end_steps(entry);
        return;
    }
    const bool full = entry->page_buf.size() >= HTML_TITLE_PAGE_MAX;
    const char* referer = http_hdr_entry_value(&entry->hdr_req->hdr, "Referer");
    if (referer != nullptr && referrer_listed(list, referer)) {
        // A part of a listed page: nothing of it is a page title.
        if (full) end_steps(entry);
        return;
    }
    if (find_nocase(entry->page_buf, 0, "</head>") != std::string::npos)
        entry->title_state = STATUS_HEAD_OK;
    else if (full)
        end_steps(entry);  // no page head in the first 40960 bytes: not a page
}

void html_head_parse(APROXY_ENTRY* entry) {
    TITLE_LIST* list = g_list.load();
    if (list == nullptr) return;
    if (entry->title_state != STATUS_HEAD_OK) {
        acl_msg_error("%s(%d): parse_title_status(%d) != STATUS_HEAD_OK", __func__, __LINE__,
                      entry->title_state);
        end_steps(entry);
        return;
    }
    const char* type = http_hdr_entry_value(&entry->hdr_res->hdr, "Content-Type");
    std::string lower = type != nullptr ? std::string(type).substr(0, kTypeMax) : "";
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("text/html") == std::string::npos) {
        end_steps(entry);
        return;
    }
    std::string charset = charset_in(lower);
    if (charset.empty()) charset = charset_in(entry->page_buf.substr(0, kCharsetSearch));

    std::string head = entry->page_buf.substr(0, HTML_TITLE_HEAD_MAX);
    if (strcasecmp(charset.c_str(), "utf-8") == 0) {
        std::string gbk(head.size(), '\0');
        int n = html_utf8_to_gbk(head.data(), head.size(), gbk.data(), gbk.size());
        if (n < 0) {
            acl_msg_warn("%s(%d): decode error", __func__, __LINE__);
            end_steps(entry);
            return;
        }
        gbk.resize(static_cast<std::size_t>(n));
        head.swap(gbk);
    }
    std::size_t open = find_nocase(head, 0, "<title>");
    std::size_t close = open == std::string::npos ? open : find_nocase(head, open + 7, "</title>");
    if (close == std::string::npos || close == open + 7) {
        end_steps(entry);
        return;
    }
    std::string raw = head.substr(open + 7, close - open - 7);
    html_title_text(raw.data(), raw.size());
    TITLE_ITEM item{page_url(entry), cut_title(raw.data(), raw.size()), title_now()};
    acl_debug(ACL_DEBUG_TITLE, 2)("%s(%d): ok, url(%s), title(%s)", __func__, __LINE__,
                                  item.url.c_str(), item.title.c_str());
    if (find_nocase(item.title, 0, "alimama") != std::string::npos ||
        find_nocase(item.title, 0, "almm") != std::string::npos) {
        end_steps(entry);  // an advertising frame
        return;
    }
    std::memcpy(entry->title, item.title.c_str(), item.title.size() + 1);
    {
        std::lock_guard<std::mutex> lock(list->mu);
        list->items.push_back(std::move(item));
    }
    entry->title_state = STATUS_TITLE_OK;
}

void html_flash_check(APROXY_ENTRY* entry) {
    if (g_list.load() == nullptr) return;
    if (entry->title_state != STATUS_TITLE_OK) {
        acl_msg_error("%s(%d): parse_title_status(%d) != STATUS_TITLE_OK", __func__, __LINE__,
                      entry->title_state);
        end_steps(entry);
        return;
    }
    const std::string& page = entry->page_buf;
    if (html_video_marker(page, entry->title_scan)) {
        end_steps(entry);  // the title stays listed for the video
        return;
    }
    if (page.size() >= HTML_TITLE_PAGE_MAX) {
        end_steps(entry);
        html_title_remove(entry);
        return;
    }
    // The next piece may complete a name that this one began.
    const std::size_t keep = kLongestMarker - 1;
    entry->title_scan = page.size() > keep ? page.size() - keep : 0;
}

bool html_video_marker(const std::string& page, std::size_t from) {
    for (const char* marker : kVideoMarkers)
        if (find_nocase(page, from, marker) != std::string::npos) return true;
    return false;
}

void html_title_remove(APROXY_ENTRY* entry) {
    TITLE_LIST* list = g_list.load();
    if (list == nullptr) return;
    const std::string url = page_url(entry);
    std::lock_guard<std::mutex> lock(list->mu);
    for (auto it = list->items.end(); it != list->items.begin();) {
        --it;
        if (it->url == url) {
            list->items.erase(it);
            return;
        }
    }
}
