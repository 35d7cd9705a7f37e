// libFuzzer targets over what the store and the proxy read from outside. One
// source, three programs: STORE_FUZZ_TARGET selects what the input is.
//
//   1 (trailer)  a ".part" file: the first two bytes pick the content length
//                (1 to the file's size), the rest is the file; its progress
//                trailer is read back into the downloaded set;
//   2 (range)    a response header whose Content-Range a range worker checks:
//                the first 16 bytes are the range asked for, the rest the
//                header lines;
//   3 (title)    a relayed page: the first byte picks the piece size, the first
//                line the Content-Type, the rest the body, run through the
//                page-title steps (UTF-8 to GBK included) and taken as a title.
//
// Anything the code does with an input must end without a crash, a sanitizer
// report, a leak or a read beyond the input; what it keeps must obey its
// contract (ranges inside the length, titles without control characters).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acl_htable.h"
#include "acl_msg.h"
#include "fuzz_http_lines.h"
#include "fuzz_support.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "store_http/http_worker.h"

#if STORE_FUZZ_TARGET == 1
#include "store/store_client.h"
#include "store/store_ctrl.h"
#include "store/store_ctrl_entry.h"
#include "store/store_range.h"
#include "store/store_stat.h"
#endif
#if STORE_FUZZ_TARGET == 3
#include "proxy/html_title.h"
#include "proxy/html_title_steps.h"
#include "proxy/proxy_entry.h"
#endif

#ifndef STORE_FUZZ_TARGET
#error "define STORE_FUZZ_TARGET as 1 (trailer), 2 (range) or 3 (title)"
#endif

namespace {

#if STORE_FUZZ_TARGET == 1
std::string g_path;  // the cache file, in a folder of this process

void free_plain_entry(STORE_CTRL_ENTRY* entry) {
    store_ctrl_entry_clean(entry);
    std::free(entry);
}

STORE_CTRL_ENTRY* new_plain_entry(STORE_CTRL* ctrl, STORE_CLIENT* client) {
    return store_ctrl_entry_alloc(ctrl, client, sizeof(STORE_CTRL_ENTRY));
}

void fuzz_trailer(const std::string& input) {
    if (input.size() < 3) return;
    const std::string file = input.substr(2);
    // A download has a length (an entry of length 0 is a broken contract).
    const int64_t len =
        1 + (static_cast<unsigned char>(input[0]) | static_cast<unsigned char>(input[1]) << 8) %
                static_cast<int64_t>(file.size());
    static STORE_CTRL* ctrl = [] {
        STORE_CTRL* c = store_ctrl_alloc(nullptr, sizeof(STORE_CTRL));
        c->ops.ctrl_entry_new = new_plain_entry;
        c->ops.ctrl_entry_free = free_plain_entry;
        return c;
    }();
    STORE_CLIENT* client = store_client_alloc(&ctrl->pool, "1", g_path.c_str(), 5, len, nullptr, 0,
                                              nullptr, sizeof(STORE_CLIENT));
    STORE_CTRL_ENTRY* entry = store_ctrl_entry_alloc(ctrl, client, sizeof(STORE_CTRL_ENTRY));
    store_client_free(client);
    fuzz_support::write_file(entry->part_path, file);
    if (store_stat_rest(entry) == 1) {
        for (int i = 0; i < store_range_set_size(entry->ranges); i++) {
            const STORE_RANGE* r = store_range_set_index(entry->ranges, i);
            if (r->begin < 0 || r->begin >= r->end || r->end > len) __builtin_trap();
        }
    }
    acl_htable_delete(ctrl->table, entry->id, nullptr);
    store_ctrl_entry_free(entry);
}
#endif

#if STORE_FUZZ_TARGET == 2
void fuzz_range(const std::string& input) {
    if (input.size() < 16) return;
    int64_t from = 0, to = 0;
    std::memcpy(&from, input.data(), 8);
    std::memcpy(&to, input.data() + 8, 8);
    HTTP_HDR_RES* res = http_hdr_res_new();
    fuzz_support::feed_lines(&res->hdr, "HTTP/1.1 206 Partial Content\r\n" + input.substr(16));
    if (http_hdr_res_parse(res) == 0) {
        http_support_range(res, from, to);
        // The numbers of the header itself, when it has a sound one.
        http_support_range(res, 0, 0);
    }
    http_hdr_res_free(res);
}
#endif

#if STORE_FUZZ_TARGET == 3
void fuzz_title(const std::string& input) {
    if (input.empty()) return;
    const size_t piece = 1 + static_cast<unsigned char>(input[0]) % 512;
    const std::string rest = input.substr(1);
    const size_t nl = rest.find('\n');
    const std::string type = nl == std::string::npos ? rest : rest.substr(0, nl);
    const std::string body = nl == std::string::npos ? "" : rest.substr(nl + 1);

    // The conversion on its own: never longer than its input.
    std::string gbk(body.size(), '\0');
    if (html_utf8_to_gbk(body.data(), body.size(), gbk.data(), gbk.size()) > 0 &&
        gbk.size() > body.size())
        __builtin_trap();

    std::string text = body;
    html_title_text(text.data(), text.size());
    for (char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) __builtin_trap();

    auto* entry = new APROXY_ENTRY{};
    entry->hdr_req = http_hdr_req_new();
    fuzz_support::feed_lines(&entry->hdr_req->hdr,
                             "GET http://fuzz.example/page.html HTTP/1.1\r\n"
                             "Host: fuzz.example\r\n\r\n");
    entry->hdr_res = http_hdr_res_new();
    fuzz_support::feed_lines(&entry->hdr_res->hdr,
                             "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\n\r\n");
    if (http_hdr_req_parse_all(entry->hdr_req) == 0 && http_hdr_res_parse(entry->hdr_res) == 0) {
        for (size_t at = 0; at < body.size() && entry->title_state != STATUS_END; at += piece) {
            const size_t n = std::min(piece, body.size() - at);
            html_title_feed(entry, body.data() + at, static_cast<int>(n));
        }
        if (entry->title_state == STATUS_TITLE_OK) html_title_remove(entry);
    }
    char title[HTML_TITLE_MAX];
    while (html_title_pop(title, sizeof(title)) == 0) {
        for (const char* p = title; *p != '\0'; p++)
            if (static_cast<unsigned char>(*p) < 0x20 || *p == 0x7F) __builtin_trap();
    }
    http_hdr_req_free(entry->hdr_req);
    http_hdr_res_free(entry->hdr_res);
    delete entry;
}
#endif

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Bad input is logged at every turn; keep the fuzzer's output readable.
    acl_msg_open("/dev/null", "log");
#if STORE_FUZZ_TARGET == 1
    g_path = fuzz_support::private_folder("store_fuzz_") + "/1.flv";
#endif
#if STORE_FUZZ_TARGET == 3
    html_title_init(1);
#endif
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
#if STORE_FUZZ_TARGET == 1
    fuzz_trailer(input);
#elif STORE_FUZZ_TARGET == 2
    fuzz_range(input);
#else
    fuzz_title(input);
#endif
    return 0;
}
