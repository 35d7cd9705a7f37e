// A string value in the registry editor's "hex(1):" form: the text as UTF-16LE
// bytes with the closing NUL, written "hex(1):41,00,0d,00,...". The registry
// file writes a string value this way when it holds a line break, which the
// quoted form cannot carry. Internal to lib_platform.
#pragma once

#include <string>
#include <string_view>

namespace platform::detail {

// `text` (UTF-8) as the data of a "hex(1):" value, the prefix included.
// false when `text` is not UTF-8.
bool reg_hex_text_write(std::string_view text, std::string& out);

// The text of `data` when it is a "hex(1):" value (letter case ignored, blanks
// between the bytes allowed; NULs at the end are the terminator). false for
// anything else: another kind, bad hex, an odd byte count, no UTF-16.
bool reg_hex_text_read(std::string_view data, std::string& out);

}  // namespace platform::detail
