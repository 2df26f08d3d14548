// ASCII-only case helpers (SQL keywords, boolean and number words).
#pragma once

#include <string_view>

namespace tarv::util {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `text` equals `lower` (given in lower case) ignoring ASCII case.
constexpr bool equals_ascii_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(text[i]) != lower[i]) return false;
  }
  return true;
}

}  // namespace tarv::util
