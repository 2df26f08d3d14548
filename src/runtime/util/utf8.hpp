// UTF-8 checks and lossy decoding of byte strings (process output, paths).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarv::util {

// True when `bytes` is well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one
// replacement per maximal ill-formed subpart (as the Unicode standard
// recommends and as most decoders do).
std::string lossy_utf8(std::string_view bytes);

// One code point decoded from UTF-8 text.
struct CodePoint {
  char32_t value;    // U+FFFD for an ill-formed sequence
  std::size_t size;  // bytes taken (at least 1; the maximal ill-formed subpart)
  bool valid = true; // false for an ill-formed sequence
};

// Decodes the code point starting at byte `i` (i < bytes.size()).
CodePoint decode_utf8_at(std::string_view bytes, std::size_t i);

// `text` unchanged when it holds at most `max` code points; otherwise its
// first max/2 and its last max - max/2 code points joined by "...", so a
// message can quote outside text of any size. Bytes are kept as they are
// (an ill-formed sequence counts as one code point and is never split).
std::string clip_utf8(std::string_view text, std::size_t max);

// "U+0024": how a message names a code point.
std::string code_point_name(char32_t cp);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF) to `out`.
void append_utf8(std::string& out, char32_t cp);

}  // namespace tarv::util
