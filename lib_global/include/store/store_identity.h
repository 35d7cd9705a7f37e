// store_identity: whether the bytes the cache holds under an id are the
// resource a client asks for. The id is a CRC-64 of the first bytes and the
// length, and a CRC can be steered by a few chosen bytes, so two resources may
// share an id: an id alone never proves that a file is this client's resource.
//
// The origin record remembers, for this run only, which origin (the request's
// host text) the bytes of each cache file came from, keyed by the final path.
// Nothing of it is stored on disk: a file from an earlier run has no record
// and is confirmed against the origin before it is served (http_confirm.h).
// The record is process-wide and guarded by its own mutex; the controller
// writes it when it creates an entry, a browser thread after a confirmation.
#pragma once

#include <cstddef>
#include <cstdint>

#define STORE_ORIGIN_MAX 512  // bytes of an origin text, NUL included

// Records that the bytes of the cache file at `path` come from `origin`.
void store_identity_record(const char* path, const char* origin);

// 1 when this run's record for `path` names `origin`; 0 when it names
// another origin or there is none.
int store_identity_known(const char* path, const char* origin);

// Compares `len` bytes of the file at `path` from `offset` with `data`:
// 1 equal, 0 different or shorter, -1 when the file cannot be read (logged).
int store_identity_same_bytes(const char* path, int64_t offset, const char* data, int64_t len);

// Moves a cache file that holds another resource out of the way (it is
// deleted: its name belongs to the id). 0, or -1 logged.
int store_identity_set_aside(const char* path);
