// Small text helpers the library classes share.
#pragma once

#include <string>
#include <vector>

namespace tarvospeed {

// ASCII letters compare without regard to case; other bytes exactly.
bool same_text(const std::string& a, const std::string& b);

// `path` made absolute against the current folder and cleaned of "." and
// ".." parts, for comparing two paths of one file.
std::string full_path(const std::string& path);

// `folder` ending with "/" (an empty text stays empty).
std::string with_slash(std::string folder);

// The part after the last "/".
std::string file_name_of(const std::string& path);

// Lines of `text` split at LF (a CR before it dropped); no empty last line.
std::vector<std::string> split_lines(const std::string& text);

// `text` without the control characters and blanks (bytes up to ' ') at
// either end.
std::string trim_text(const std::string& text);

// `value` with `decimals` digits after the point and "," between groups of
// three digits before it ("1,234.50"): the program's "%n" number format.
// Halves round away from zero.
std::string format_number(double value, int decimals);

}  // namespace tarvospeed
