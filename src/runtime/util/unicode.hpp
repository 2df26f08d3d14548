// Unicode properties over UTF-8 text: the White_Space property, trimming
// and splitting on it, and full upper-casing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarv::util {

// The Unicode White_Space property (ASCII blanks, NEL, NBSP, the
// U+2000 block of spaces, line and paragraph separators, and so on).
bool is_white_space(char32_t cp);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// Splits on runs of white space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode upper-casing, independent of any locale ("ß" becomes "SS").
// Ill-formed UTF-8 becomes U+FFFD.
std::string to_upper(std::string_view text);

// Full Unicode lower-casing, independent of any locale.
std::string to_lower(std::string_view text);

}  // namespace tarv::util
