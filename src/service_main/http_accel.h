// http_accel: which responses the service accelerates, and the job that turns
// a diverted browser connection into a client of the download store.
//
// Lifecycle: http_accel_init once at start-up, after the controller exists and
// before the proxy thread runs; the hooks only read what it set. The decision
// runs on the proxy's event-loop thread and reads headers and free-space
// figures only; the accelerate hook only queues http_accel_thread. The job
// and the completed download's hand-off run on work-queue threads.
//
// Ownership: from the accelerate hook's call on, the job owns both streams
// and both header clones. It closes the browser and frees the headers when its
// conversation ends; the upstream stream goes to the download's first worker
// (the store then owns it) or is closed by the job.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct ACL_VSTREAM;
struct ACL_WORKQ;
struct HTTP_CLIENT;
struct HTTP_COMPLETION;
struct HTTP_CTRL;
struct HTTP_HDR_REQ;
struct HTTP_HDR_RES;
struct HTTP_RES;

#define HTTP_ACCEL_MIN_LENGTH 1048576  // smallest body worth several connections
#define HTTP_ACCEL_FIRST_DLEN 102400   // body bytes read before the store takes over
#define HTTP_ACCEL_EXT "flv"
#define HTTP_ACCEL_FLV_HEAD 13  // FLV signature, version, flags, offset, first tag size

// Where a video's caption comes from: fills buf (NUL-terminated, at most
// size - 1 bytes) with a recently captured page title and returns 0, or
// empties it and returns -1. The page-title list of the proxy.
typedef int (*HTTP_ACCEL_TITLE_FN)(char* buf, std::size_t size);

// Records the controller, the work queue the jobs go to, the configured
// upper bound of connections per download and the caption source (may be
// null: no caption).
void http_accel_init(HTTP_CTRL* ctrl, ACL_WORKQ* wq, int http_max_threads,
                     HTTP_ACCEL_TITLE_FN title_fn);

// With `on` (tarvoproxy.ini [proxy] accel_range=1), exchanges a media
// element makes with a Range header are accelerated too (http_accel_range);
// off, any request with Range is relayed. Set before any hook runs.
void http_accel_set_range(int on);

// What http_accel_init recorded.
HTTP_CTRL* http_accel_ctrl(void);
int http_accel_max_threads(void);

// The can-accelerate hook: non-zero to divert the exchange.
int http_accel_can_hook(HTTP_HDR_REQ* hdr_req, HTTP_HDR_RES* hdr_res);

// The length, type, range and space tests of the decision: 1 to accelerate.
int http_can_accel(const HTTP_HDR_REQ* hdr_req, const HTTP_HDR_RES* hdr_res);

// What an exchange with a Range header is to the store (accel_range on):
// ACCEL_RANGE_NONE, relayed; ACCEL_RANGE_WHOLE, the whole resource asked as
// "bytes=0-" and answered 206 "bytes 0-(L-1)/L" (L at least
// HTTP_ACCEL_MIN_LENGTH, a Content-Type, room in the cache), diverted like a
// Range-less answer; ACCEL_RANGE_SEEK, one range "bytes=N-" or "bytes=N-M"
// answered 206 with exactly that range of a resource the store keeps (the
// URL with the same length and validators, accel_seek.h), then *item is it.
// Several ranges, suffix ranges and any other answer are NONE.
#define ACCEL_RANGE_NONE 0
#define ACCEL_RANGE_WHOLE 1
#define ACCEL_RANGE_SEEK 2
struct ACCEL_SEEK_ITEM;
int http_accel_range_kind(const HTTP_HDR_REQ* hdr_req, const HTTP_HDR_RES* hdr_res,
                          ACCEL_SEEK_ITEM* item);

// The accelerate hook: queues http_accel_thread with all four.
void http_accel_hook(ACL_VSTREAM* client, ACL_VSTREAM* server, HTTP_HDR_REQ* hdr_req,
                     HTTP_HDR_RES* hdr_res);

// One diverted exchange as the job holds it. `reader` is the body reader
// the prefetch made on `server`; it stays the job's even after the store
// took `server` (the first worker copies its framing state).
struct HTTP_ACCEL_ARG {
    ACL_VSTREAM* client;  // the browser
    ACL_VSTREAM* server;  // the web server; null once closed or given away
    HTTP_HDR_REQ* hdr_req;
    HTTP_HDR_RES* hdr_res;
    HTTP_RES* reader;
};

// Step 1 of the job: the browser gets the server's header as it came,
// except that the body now reaches it unframed from the store
// ("Transfer-Encoding" is disabled). 0, or -1 (logged).
int http_accel_send_header(HTTP_ACCEL_ARG* arg);

// Closes what `arg` still holds, frees both headers and `arg`.
void http_accel_free_arg(HTTP_ACCEL_ARG* arg);

// Runs the whole exchange on the calling thread and frees `arg` and all it
// holds (see Ownership). Its log lines carry the job's name, http_accel_thread.
void http_accel_run(HTTP_ACCEL_ARG* arg);

// Reads exactly `first_dlen` body bytes from arg->server into `buf`, writing
// each piece to the browser as it arrives; leaves the reader in
// arg->server->context for the first worker. On failure closes the upstream
// stream (arg->server becomes null) and returns -1.
int http_body_prepare(HTTP_ACCEL_ARG* arg, int first_dlen, std::string& buf);

// The store client of the exchange: prefetch, resource id, final path,
// caption and FLV test. The path's extension is the container's
// (store_container.h), else `ext`; a download already stored or begun under
// the ".flv" name keeps that name. Null on failure.
HTTP_CLIENT* http_client_new(HTTP_CTRL* ctrl, HTTP_ACCEL_ARG* arg, int max_thread, int first_dlen,
                             const char* ext);

// The browser's seek into a resource the store keeps (ACCEL_RANGE_SEEK):
// the browser gets the origin's 206 header and the range's bytes from the
// cache file as they arrive; a worker starts at the range's first byte when
// it is missing. When the store cannot open the download, the origin's
// answer is relayed. Frees `arg` as http_accel_run does.
void http_accel_seek_run(HTTP_ACCEL_ARG* arg, const ACCEL_SEEK_ITEM& item);

// Sends the origin's answer on as the proxy would have: the header, then the
// body from the upstream connection. Frees `arg` as http_accel_run does.
void http_accel_relay(HTTP_ACCEL_ARG* arg);

// A 206 answer shows that the server honours ranges even when it does not
// say "Accept-Ranges: bytes" (many do not in a 206): the header is added, so
// that the download gets its range connections.
void http_accel_show_ranges(HTTP_HDR_RES* hdr_res);

// Remembers the client's download for later ranged answers of its URL
// (accel_seek.h); the HTTP_CLIENT open hook, `arg` unused.
int http_accel_remember(HTTP_CLIENT* client, void* arg);

// 1 when `buf` starts with an FLV header whose flags say audio, video or both.
int flv_head_ok(const char* buf, int len);

// The completed download's hand-off to the shared resource list: the P2P
// session's pending transfer is dropped and the file is added. Its log lines
// carry the hand-off job's name, add_rc_thread.
void http_accel_add_resource(const HTTP_COMPLETION* rc);
