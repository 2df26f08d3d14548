/*
 * Quotes text so it can be pasted into Python or a shell, walking it one code point at a time with
 * decode_utf8_at and using is_escaped_when_shown to decide, for each one, whether it is copied raw
 * or escaped. shell_word first scans the whole text to choose between plain single quotes and the
 * $'...' form.
 */
#include "runtime/util/pasteable.hpp"

#include "runtime/util/outside_text.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::util {

std::string python_str_literal(std::string_view text) {
  std::string out = "'";
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_utf8_at(text, i);
    if (!c.valid) {
      for (std::size_t k = i; k < i + c.size; ++k) {
        append_hex_escape(out, "\\udc", static_cast<unsigned char>(text[k]), 2);
      }
    } else if (c.value == '\\' || c.value == '\'') {
      out += '\\';
      out += static_cast<char>(c.value);
    } else if (!is_escaped_when_shown(c.value)) {
      out.append(text.substr(i, c.size));
    } else if (c.value == '\n') {
      out += "\\n";
    } else if (c.value == '\r') {
      out += "\\r";
    } else if (c.value == '\t') {
      out += "\\t";
    } else if (c.value <= 0xFF) {
      // Below 0x100 only C0, DEL and C1 get here; the separators and bidi controls all fit in four
      // hex digits.
      append_hex_escape(out, "\\x", c.value, 2);
    } else {
      append_hex_escape(out, "\\u", c.value, 4);
    }
    i += c.size;
  }
  return out + "'";
}

std::string shell_word(std::string_view text) {
  bool plain = true;
  for (std::size_t i = 0; i < text.size() && plain;) {
    const CodePoint c = decode_utf8_at(text, i);
    plain = c.valid && !is_escaped_when_shown(c.value);
    i += c.size;
  }
  std::string out;
  if (plain) {
    out = "'";
    for (char ch : text) {
      if (ch == '\'') {
        // Closes the quote, adds an escaped quote and reopens the quote.
        out += "'\\''";
      } else {
        out += ch;
      }
    }
    return out + "'";
  }
  out = "$'";
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_utf8_at(text, i);
    if (c.valid && (c.value == '\\' || c.value == '\'')) {
      out += '\\';
      out += static_cast<char>(c.value);
    } else if (c.valid && !is_escaped_when_shown(c.value)) {
      out.append(text.substr(i, c.size));
    } else {
      // Three octal digits: an escape that ends where it must in every
      // shell, whatever follows it.
      for (std::size_t k = i; k < i + c.size; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        out += '\\';
        // A newline (0x0A) becomes \012.
        for (int shift = 6; shift >= 0; shift -= 3) out += static_cast<char>('0' + ((byte >> shift) & 7));
      }
    }
    i += c.size;
  }
  return out + "'";
}

}  // namespace tarv::util
