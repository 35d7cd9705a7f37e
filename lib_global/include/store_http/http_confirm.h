// http_confirm: before a browser is served from a cache file that this run
// has no record of fetching from the browser's origin (a file of an earlier
// run, or one fetched from another host under the same id), the origin is
// asked for a few samples of the stored bytes. Runs on the browser's thread,
// before the client asks the controller to open the download.
#pragma once

#define HTTP_CONFIRM_SAMPLES 3  // ranges of HTTP_PROBE_LEN bytes compared

struct HTTP_CLIENT;

// Nothing is done for a client without origin or prefetched bytes, or when
// no cache file exists or this run's record already names the client's
// origin. Otherwise the stored file must have the content length, the
// prefetched first bytes, and the origin's bytes at HTTP_CONFIRM_SAMPLES
// offsets drawn at random among its stored bytes: then the file is recorded
// as this origin's (store_identity_record) and 1 is returned. A file that
// differs or cannot be confirmed marks the client `fresh` (the controller
// then replaces the file) and gives 0.
int http_confirm_stored(HTTP_CLIENT* client);
