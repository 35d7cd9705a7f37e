// http_range: the byte ranges a media element asks for and the origin states.
// A media element asks for one open range ("bytes=N-") or one closed range
// ("bytes=N-M"); anything else (several ranges, a suffix "bytes=-500", another
// unit) is relayed as it came, so only those two forms are understood here.
//
// Threads: any; pure functions.
#pragma once

#include <cstdint>

// One range of a Range request value: 1 with its first byte in *first and
// its last in *last (-1 for an open range), 0 for any other value (absent,
// several ranges, a suffix, another unit, a reversed or malformed range, a
// number beyond 63 bits).
int http_range_single(const char* value, int64_t* first, int64_t* last);

// A Content-Range answer value "bytes first-last/total": 1 with the three
// numbers (total -1 for "*"), 0 when absent or malformed or first > last.
int http_range_content(const char* value, int64_t* first, int64_t* last, int64_t* total);
