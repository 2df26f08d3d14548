// UTF-8 checks and lossy decoding of byte strings (process output, paths).
#pragma once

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

}  // namespace tarv::util
