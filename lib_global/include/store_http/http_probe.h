// http_probe: one byte range fetched from the origin, to compare bytes the
// store got elsewhere (an earlier run, another origin host, a peer) with the
// origin's. A probe runs on the calling thread and blocks for at most a few
// worker time-outs; it never runs on the controller thread.
#pragma once

#include <cstdint>
#include <string>

#define HTTP_PROBE_LEN 4096  // bytes of one sample

struct HTTP_HDR_REQ;

// Asks the origin that `tmpl` names for bytes [from, from + len) on a new
// connection. 0 with exactly those bytes in `out`; -1 (logged) when the origin
// does not answer 206 with exactly that Content-Range, or the body falls
// short. Redirects are not followed: a sample is taken only from the origin
// itself, never from a host a redirect names.
int http_probe_range(const HTTP_HDR_REQ* tmpl, int64_t from, int64_t len, std::string& out);
