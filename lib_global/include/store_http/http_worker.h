// http_worker: the HTTP range worker. The first worker of a download reads on
// after the prefetch on the connection the browser's request opened; every
// other worker opens its own connection and asks for its range.
//
// The acceleration job hands the first worker its upstream stream with the
// body reader it prefetched through in the stream's `context` (an HTTP_RES*).
// The first worker continues from a copy of that reader's framing state with
// its own clone of the response header, so the job may free its reader and
// headers as soon as its client conversation ends.
//
// Ownership: every record a worker points to is its own (connection, request,
// response, reader, template clones); freeing the worker frees them all and
// never touches the entry, which may be gone by then.
#pragma once

#include <cstdint>
#include <string>

#include "store/store_worker.h"

#define HTTP_WORKER_BUF 8192
#define HTTP_WORKER_FAST_BUF 65536  // the fast schedule hands over this much per round trip
#define HTTP_WORKER_TIMEOUT 10      // seconds: connect, read, write, response header
#define HTTP_WORKER_MAX_REDIRECT 10
#define HTTP_WORKER_HOST_MAX 64  // host text looked at, NUL included

struct ACL_VSTREAM;
struct HTTP_HDR_REQ;
struct HTTP_HDR_RES;
struct HTTP_RES;
struct STORE_CTRL_ENTRY;

struct HTTP_WORKER {
    STORE_WORKER worker;  // first field
    ACL_VSTREAM* server;
    HTTP_HDR_REQ* req;  // the request sent
    HTTP_HDR_RES* res;  // the response received
    HTTP_RES* body;     // the body reader on `server`
    HTTP_HDR_REQ* tmpl_req;
    HTTP_HDR_RES* tmpl_res;
};

// The controller's operations.
STORE_WORKER* http_first_worker_create(STORE_CTRL_ENTRY* entry, ACL_VSTREAM* server, int64_t from);
STORE_WORKER* http_worker_create(STORE_CTRL_ENTRY* entry, int64_t from, int64_t length);
void http_worker_free(STORE_WORKER* worker);
int http_worker_start(STORE_WORKER* worker);
int http_worker_read(STORE_WORKER* worker, char* buf, int size);
// Fast schedule: asks for the worker's new range with one more request on its
// connection when the last answer was HTTP/1.1, did not say "Connection:
// close" and its body was read to the end; otherwise (or when that answer is
// not the range) opens a new connection as http_worker_start does. 0 or -1.
int http_worker_next(STORE_WORKER* worker);

// 1 when the response's "Content-Range" states exactly bytes from-to. A
// number too long for 64 bits states no range: 0, with a warning.
int http_support_range(const HTTP_HDR_RES* res, int64_t from, int64_t to);

// 1 when the ranged answer `res` is of the same version of the resource as
// `first`, the answer the download began with: its Content-Range states the
// total `length`, and it carries the same ETag and Last-Modified where
// `first` had them (compared as text). 0, with a warning, otherwise. A null
// `first` checks the length only. The answers are compared rather than asking
// with If-Range: some servers then ignore the Range and answer 200.
int http_worker_same_version(const HTTP_HDR_RES* first, int64_t length, const HTTP_HDR_RES* res);

// The address a worker connects to for `req`: its host (at most 63
// characters), lower case, with the default port when it names none (443
// for a request that came over TLS).
std::string http_worker_addr(const HTTP_HDR_REQ* req);

// Puts verified TLS on a worker's fresh connection to `addr` when `req` came
// over TLS (the host of `addr` is checked against the certificate); nothing
// for a plain request. 0, or -1 (logged).
int http_worker_tls(ACL_VSTREAM* server, const HTTP_HDR_REQ* req, const std::string& addr);

// Test seam: the port a host without one is contacted on (80 unless set).
void http_worker_set_default_port(int port);
int http_worker_default_port(void);
