// Writing values into SQL text.
#pragma once

#include <string>
#include <string_view>

namespace tarv::util {

// `text` with every `quote` character doubled, as SQL escapes a quote
// inside a quoted identifier or string literal.
inline std::string doubled(std::string_view text, char quote) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out += c;
    if (c == quote) out += c;
  }
  return out;
}

}  // namespace tarv::util
