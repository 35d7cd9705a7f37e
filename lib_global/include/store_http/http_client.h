// http_client: a browser connection served from the store. The browser's
// thread (the acceleration job) becomes a store client: it asks the
// controller to open the download, copies each offered piece of the cache file
// to the browser, asks for more, and leaves when the browser hung up, has the
// whole body, or the download is over. It checks the browser every 5 seconds
// while it waits.
//
// Ownership: the job owns the record, the browser connection and both
// headers; http_client_free frees only the store's part (the job closes the
// browser and frees the headers). After http_client_request the client's
// `server` is always null: the controller gave it to a first worker or closed
// it, or, when the store could not open the download (no cache folder, a
// read-only or full disk), the client relayed the rest of the body from it to
// the browser itself, as the proxy would have without the store, and closed it.
#pragma once

#include <cstdint>

#include "store/store_client.h"
#include "store_http/http_ctrl_entry.h"

#define HTTP_CLIENT_CHECK 5     // seconds between browser checks
#define HTTP_CLIENT_PIECE 4096  // bytes copied from the file to the browser at once

struct ACL_VSTREAM;
struct HTTP_HDR_REQ;
struct HTTP_HDR_RES;
struct STORE_CTRL;

struct HTTP_CLIENT;

// Runs on the browser's thread once the controller has opened the download,
// before the first offer: 0 to go on, -1 to leave at once (the client then
// quits as after a failed send).
typedef int (*HTTP_CLIENT_OPEN_FN)(HTTP_CLIENT* client, void* arg);

struct HTTP_CLIENT {
    STORE_CLIENT client;  // first field
    ACL_VSTREAM* browser;
    HTTP_HDR_REQ* hdr_req;
    HTTP_HDR_RES* hdr_res;
    int64_t rest_dlen;  // body bytes the browser is still owed; -1 when the length is unknown
    char caption[HTTP_CAPTION_MAX];
    int is_flv;
    int quitting;
    HTTP_CLIENT_OPEN_FN on_open;  // null: none
    void* on_open_arg;
};

// A client for `id` with its final `path`, the prefetched bytes and the
// upstream stream (may be null); rest_dlen = content length - dlen.
HTTP_CLIENT* http_client_alloc(STORE_CTRL* ctrl, const char* id, const char* path, int max_thread,
                               int64_t content_length, const char* data, int64_t dlen,
                               ACL_VSTREAM* server, ACL_VSTREAM* browser, HTTP_HDR_REQ* hdr_req,
                               HTTP_HDR_RES* hdr_res);
void http_client_free(HTTP_CLIENT* client);

// The whole conversation on the calling thread; returns after MSG_CTRL_BYE
// (0) or a failed open (-1). A cache file of unknown origin is confirmed
// first (http_confirm.h). When the download running under the id is another
// resource (the controller's `other`), or the store cannot hold the download
// (no cache folder, a read-only or full disk), the browser gets the rest of
// its body from the upstream connection past the store: 0 when all of it
// went, else -1.
int http_client_request(STORE_CTRL* ctrl, HTTP_CLIENT* client);

// Sends MSG_CLIENT_REQUEST and waits for the answer: 0 for MSG_CTRL_OPEN_OK.
int http_client_open(HTTP_CLIENT* client, STORE_CTRL* ctrl);

// Sends the offered bytes to the browser; -1 when the client must leave.
int http_invoke_reply(STORE_CTRL* ctrl, HTTP_CLIENT* client);
