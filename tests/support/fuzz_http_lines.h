// Header lines for the libFuzzer targets over HTTP headers, fed as the
// readers feed them.
#pragma once

#include <string>

#include "http_hdr.h"

namespace fuzz_support {

// Feeds `text` to `hdr` line by line (LF ends a line) until the header ends.
inline void feed_lines(HTTP_HDR* hdr, const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::size_t end = nl == std::string::npos ? text.size() : nl;
        if (http_hdr_feed_line(hdr, text.data() + pos, end - pos) != HTTP_HDR_FEED_MORE) return;
        pos = end + 1;
    }
}

}  // namespace fuzz_support
