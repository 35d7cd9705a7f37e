// res_list.dat as bytes: the records of the shared resource list, encoded and
// decoded without touching the list, the file or the log.
//
// No header; records to the end of the file, integers little-endian:
//     offset  width  field
//      0      16     id as upper-case hex ASCII without leading zeros, NUL padded
//     16       4     size (its low 32 bits)
//     20       2     path length n, 1 to 260
//     22       n     file path, no terminator
// The caption is not stored.
#pragma once

#include <cstddef>
#include <string>

#include "p2p_resource.h"

#define RESOURCE_LIST_FIXED 22  // bytes of a record before its path

// Appends the record of `item`: its key NUL padded, the low 32 bits of its
// size, and its path cut to P2P_RESOURCE_PATH_MAX bytes. The caller keeps
// empty paths out (such a record could not be read back).
void resource_list_encode(const P2P_RESOURCE_ITEM& item, std::string* out);

// What one step of the decoder found.
enum class ResourceListRead {
    record,          // `out` holds the next record; `pos` is past it
    end,             // fewer than 16 bytes left: the list ends (inside an id too)
    bad_id,          // the id text is not 1 to 16 hex digits: skipped, `pos` is past it
    short_size,      // the bytes end inside the size
    short_path_len,  // the bytes end inside the path length
    bad_path_len,    // the path length is 0 or above P2P_RESOURCE_PATH_MAX
    short_path,      // the bytes end inside the path
    empty_path,      // the path ends at a NUL before its first byte
};

// Reads the record at `*pos` of `bytes`. The id text is read up to its first
// NUL, in either letter case, leading zeros allowed; a NUL inside the path
// ends the path. `*path_len` receives the record's length field (0 when it
// was not reached). After any answer but `record` and `bad_id` the bytes from
// `*pos` on name no record.
ResourceListRead resource_list_decode(const std::string& bytes, std::size_t* pos,
                                      P2P_RESOURCE_ITEM* out, std::size_t* path_len);
