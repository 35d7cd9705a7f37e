// store_container: the file name extension of a cache file, from the first
// bytes of its body. The player and the thumbnailer pick their reader by the
// extension, and the desktop lists files by it, so an MP4 kept as ".flv"
// would be misread. A body of no container known here keeps the extension the
// store always gave ("flv").
//
// Threads: any; a pure function.
#pragma once

#include <cstddef>

#define STORE_TS_PACKET 188  // MPEG transport stream packet, sync byte 0x47 first

// "mp4" for an ISO media file (an "ftyp" box first), "webm" for an EBML
// header (Matroska, WebM), "ts" for MPEG-TS (a sync byte at the start of each
// of the first packets the bytes hold, at least two), or null.
const char* store_container_ext(const char* buf, std::size_t len);
