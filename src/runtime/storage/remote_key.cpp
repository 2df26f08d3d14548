/*
 * Turns key texts into escaped object paths segment by segment, and decodes a single segment back.
 */
#include "runtime/storage/remote_key.hpp"

#include <string_view>

namespace tarv::storage::remote {

namespace {

bool needs_escape(unsigned char c) {
  // Every byte from 0x00 to 0x1F and from 0x7F to 0xFF is escaped. A space is not in the set and
  // stays literal.
  if (c <= 0x1F || c >= 0x7F) return true;
  return std::string_view("\"#%*<>?[\\]^`{|}~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encode_segment(std::string_view s) {
  // Only a segment that is exactly "." or ".." is rewritten; "a.b" and "..." stay as they are.
  if (s == ".") return "%2E";
  if (s == "..") return "%2E%2E";
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (needs_escape(c)) {
      out += '%';
      // The high nibble comes first, then the low one: "%" (0x25) becomes "%25", and byte 0xE9
      // becomes "%E9".
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string object_path(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Letting start reach text.size() handles the last segment. A trailing "/" yields an empty
  // segment that is skipped, so "/team//a/" gives "team/a".
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string_view seg = text.substr(start, slash - start);
    if (!seg.empty()) {
      if (!out.empty()) out += '/';
      out += encode_segment(seg);
    }
    start = slash + 1;
  }
  return out;
}

std::string make_key(const std::optional<std::string>& prefix, std::string_view key_text) {
  if (!prefix) return object_path(key_text);
  // An empty prefix gives "/" followed by the key, and the leading empty segment is then dropped.
  return object_path(*prefix + "/" + std::string(key_text));
}

std::string decode_segment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Decoding needs two hex digits after "%". "%4" at the end or "%zG" is copied as it is, while
    // lower-case "%2e" is decoded too.
    if (s[i] == '%' && i + 2 < s.size() + 0 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace tarv::storage::remote
