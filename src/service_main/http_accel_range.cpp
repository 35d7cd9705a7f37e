// A media element's ranged exchanges: the whole resource asked as a range,
// and the seeks into a resource the store keeps.
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "accel_seek.h"
#include "acl_msg.h"
#include "acl_vstream.h"
#include "http_accel.h"
#include "http_chat_sync.h"
#include "http_hdr_req.h"
#include "http_hdr_res.h"
#include "http_res.h"
#include "p2p_resource.h"
#include "store_http/http_client.h"
#include "store_http/http_ctrl.h"
#include "store_http/http_range.h"

namespace {

// This is the largest piece relay_body reads and writes at a time.
constexpr int kRelayPiece = 8192;
constexpr int kSeekConnections = 5;  // as for a Range-less answer that accepts ranges

// The job lives on http_accel_seek_run's stack and reaches seek_opened as on_open_arg. header_sent
// tells the caller whether the browser already got the origin's header.
struct SEEK_JOB {
    HTTP_ACCEL_ARG* arg;
    int header_sent;
};

// The rest of the answer's body from upstream to the browser; 0 when all went.
int relay_body(HTTP_ACCEL_ARG* arg) {
    if (arg->server == nullptr) return -1;
    if (arg->reader == nullptr) arg->reader = http_res_new(arg->hdr_res);
    // A negative length means read until the reader reports the end. A positive length counts
    // down; 10000 is read as 8192 and then 1808. A length of 0 sends nothing and returns 0.
    int64_t rest = arg->hdr_res->hdr.content_length;
    char buf[kRelayPiece];
    while (rest != 0) {
        int want = rest < 0 ? kRelayPiece : static_cast<int>(std::min<int64_t>(kRelayPiece, rest));
        int n = http_res_body_get_sync2(arg->reader, arg->server, buf, want);
        // An early end is an error only when a byte count was known.
        if (n <= 0) return rest > 0 ? -1 : 0;
        if (acl_vstream_writen(arg->client, buf, static_cast<std::size_t>(n)) == ACL_VSTREAM_EOF)
            return -1;
        if (rest > 0) rest -= n;
    }
    return 0;
}

// The open hook of a seek: the browser gets the origin's header only once the
// store serves the range; the origin's body is then no longer wanted.
int seek_opened(HTTP_CLIENT* client, void* p) {
    (void)client;
    auto* job = static_cast<SEEK_JOB*>(p);
    HTTP_ACCEL_ARG* arg = job->arg;
    // The store now serves the range, so the origin's body is dropped by closing the upstream
    // stream here.
    if (arg->server != nullptr) {
        acl_vstream_close(arg->server);
        arg->server = nullptr;
    }
    if (http_accel_send_header(arg) != 0) return -1;
    job->header_sent = 1;
    return 0;
}

}  // namespace

int http_accel_range_kind(const HTTP_HDR_REQ* req, const HTTP_HDR_RES* res, ACCEL_SEEK_ITEM* item) {
    // Only a 206 answer to a GET can be a range the store uses.
    if (res->reply_status != 206 || strcasecmp(req->method, "GET") != 0) return ACCEL_RANGE_NONE;
    int64_t first = 0, last = -1;
    if (!http_range_single(http_hdr_entry_value(&req->hdr, "Range"), &first, &last))
        return ACCEL_RANGE_NONE;
    int64_t a = 0, b = 0, total = -1;
    if (!http_range_content(http_hdr_entry_value(&res->hdr, "Content-Range"), &a, &b, &total))
        return ACCEL_RANGE_NONE;
    // Example: Range "bytes=1000-" with Content-Range "bytes 1000-4999999/5000000". first and a
    // are both 1000. Since last is -1, b must be 4999999. Content-Length must then be 3999000.
    if (total < HTTP_ACCEL_MIN_LENGTH || a != first) return ACCEL_RANGE_NONE;
    // A request with an end past the resource, such as "bytes=0-9999999", is accepted as ending at
    // total - 1.
    if (b != (last < 0 ? total - 1 : std::min(last, total - 1))) return ACCEL_RANGE_NONE;
    if (res->hdr.content_length != b - a + 1) return ACCEL_RANGE_NONE;
    if (http_hdr_entry_value(&res->hdr, "Content-Type") == nullptr) return ACCEL_RANGE_NONE;
    const std::string url = accel_seek_url(req);
    // A known URL is tested before the whole-resource case, so "bytes=0-" into a resource the
    // store keeps is a seek.
    if (accel_seek_find(url, res, total, item)) {
        acl_debug(ACL_DEBUG_STARTUP, 2)("%s(%d): seek into %s at %lld, url=http://%s", __func__,
                                        __LINE__, item->id.c_str(), static_cast<long long>(a),
                                        url.c_str());
        return ACCEL_RANGE_SEEK;
    }
    // An unknown URL counts as WHOLE only for "bytes=0-". Any other single range, such as
    // "bytes=0-499", is relayed.
    if (first != 0 || last >= 0) return ACCEL_RANGE_NONE;
    return resource_has_space(static_cast<uint64_t>(total)) ? ACCEL_RANGE_WHOLE : ACCEL_RANGE_NONE;
}

void http_accel_show_ranges(HTTP_HDR_RES* res) {
    if (res->reply_status != 206) return;
    if (http_hdr_entry_value(&res->hdr, "Accept-Ranges") != nullptr) return;
    http_hdr_entry_replace(&res->hdr, "Accept-Ranges", "bytes", 1);
}

void http_accel_relay(HTTP_ACCEL_ARG* arg) {
    // When the header cannot be written, no body is read. arg is freed in every case.
    if (http_accel_send_header(arg) == 0 && relay_body(arg) != 0)
        acl_msg_error("%s(%d): relay to client error", __func__, __LINE__);
    http_accel_free_arg(arg);
}

void http_accel_seek_run(HTTP_ACCEL_ARG* arg, const ACCEL_SEEK_ITEM& item) {
    HTTP_HDR_REQ* req = arg->hdr_req;
    HTTP_HDR_RES* res = arg->hdr_res;
    int64_t from = 0, last = 0, total = 0;
    // http_accel_range_kind already checked this header, so the return value is not tested.
    http_range_content(http_hdr_entry_value(&res->hdr, "Content-Range"), &from, &last, &total);
    for (char* p = req->host; *p != '\0'; ++p)
        *p = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    // A configured 8 gives 5 connections; a configured 1 gives relay.
    int max_thread = std::min(kSeekConnections, http_accel_max_threads());
    if (max_thread <= 1) {
        // One connection fetches in order from the start: the store could
        // not put the range first.
        http_accel_relay(arg);
        return;
    }
    HTTP_CTRL* ctrl = http_accel_ctrl();
    // No prefetch and no upstream stream are passed; the store serves the range from the cache
    // file and from its own workers.
    HTTP_CLIENT* client =
        http_client_alloc(&ctrl->ctrl, item.id.c_str(), item.path.c_str(), max_thread, total,
                          nullptr, 0, nullptr, arg->client, req, res);
    client->client.position = from;
    // For bytes 1000 to 4999999 this gives 4999000 bytes to send.
    client->rest_dlen = last - from + 1;
    client->client.seek = 1;
    client->client.can_save = 1;
    client->client.part_save = item.part_save;
    client->client.sync_stop = 1;
    std::snprintf(client->caption, sizeof(client->caption), "%s", item.caption.c_str());
    SEEK_JOB job{arg, 0};
    client->on_open = seek_opened;
    // seek_opened reads &job during http_client_request.
    client->on_open_arg = &job;
    acl_debug(ACL_DEBUG_STARTUP, 2)("%s(%d): id(%s), from=%lld, to=%lld, path(%s)", __func__,
                                    __LINE__, item.id.c_str(), static_cast<long long>(from),
                                    static_cast<long long>(last), item.path.c_str());
    http_client_request(&ctrl->ctrl, client);
    http_client_free(client);
    // When the header was never sent and the upstream stream is still open, the store never opened
    // the download, so the origin's answer is relayed instead. When seek_opened closed the stream
    // and then failed to write, arg is only freed.
    if (!job.header_sent && arg->server != nullptr) {
        acl_msg_warn("%s(%d): %s: the store cannot serve the range, relaying it", __func__,
                     __LINE__, item.id.c_str());
        http_accel_relay(arg);
        return;
    }
    http_accel_free_arg(arg);
}

int http_accel_remember(HTTP_CLIENT* client, void* arg) {
    (void)arg;
    ACCEL_SEEK_ITEM item;
    item.id = client->client.id;
    item.path = client->client.path;
    item.length = client->client.content_length;
    item.caption = client->caption;
    item.part_save = client->client.part_save;
    // A download with no positive length is not kept. accel_seek_remember also keeps nothing
    // without a validator. The hook returns 0 either way.
    if (item.length > 0 &&
        accel_seek_remember(accel_seek_url(client->hdr_req), client->hdr_res, item) == 0)
        acl_debug(ACL_DEBUG_STARTUP, 2)("%s(%d): %s kept for seeks, url=http://%s", __func__,
                                        __LINE__, item.id.c_str(),
                                        accel_seek_url(client->hdr_req).c_str());
    return 0;
}
