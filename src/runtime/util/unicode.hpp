// Small Unicode helpers over UTF-8 text: decoding one code point at a time,
// the White_Space property, trimming and full upper-casing.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::unicode {

struct CodePoint {
  char32_t value;   // U+FFFD for a byte that does not start valid UTF-8
  std::size_t size; // bytes taken from the text (at least 1)
};

// Decodes the code point starting at byte `pos` (pos < text.size()).
// Invalid or truncated sequences yield U+FFFD covering one byte.
CodePoint decode_at(std::string_view text, std::size_t pos);

// Appends the UTF-8 encoding of `cp` to `out`.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property (ASCII blanks, NEL, NBSP, the
// U+2000 block of spaces, line and paragraph separators, and so on).
bool is_white_space(char32_t cp);

// The text without leading and trailing white space.
std::string_view trim_white_space(std::string_view text);

// Splits on runs of white space; empty pieces are dropped.
std::vector<std::string_view> split_white_space(std::string_view text);

// Full Unicode upper-casing, independent of any locale ("ß" becomes "SS").
// Invalid UTF-8 bytes become U+FFFD.
std::string to_upper(std::string_view text);

}  // namespace tarv::unicode
