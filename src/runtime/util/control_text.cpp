/*
 * Detects and escapes control characters in UTF-8 text. Both functions decode one code point at a
 * time with decode_utf8_at and advance by its size. has_control treats an ill-formed sequence as a
 * control, and escape_control writes its bytes as \x escapes.
 */
#include "runtime/util/control_text.hpp"

#include "runtime/util/utf8.hpp"

namespace tarv::util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_escape(std::string& out, char32_t cp) {
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default:
      out += "\\u00";
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
  }
}

}  // namespace

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_utf8_at(text, i);
    if (!c.valid || is_control(c.value)) return true;
    i += c.size;
  }
  return false;
}

std::string escape_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_utf8_at(text, i);
    if (!c.valid) {
      // Each byte of the ill-formed sequence is written on its own; a lone 0xFF, for example,
      // becomes "\xff".
      for (std::size_t k = 0; k < c.size; ++k) {
        const auto byte = static_cast<unsigned char>(text[i + k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 0xF];
      }
    } else if (is_control(c.value)) {
      append_escape(out, c.value);
    } else {
      // A valid code point that is not a control is copied as its original bytes.
      out.append(text.substr(i, c.size));
    }
    i += c.size;
  }
  return out;
}

}  // namespace tarv::util
