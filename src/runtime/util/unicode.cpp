/*
 * Classifies code points as Unicode white space and uses that to trim and split UTF-8 text,
 * walking it with decode_utf8_at; case mapping goes through ICU's UnicodeString with the root
 * locale.
 */
#include "runtime/util/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "runtime/util/utf8.hpp"

namespace tarv::util {

bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The run of spaces U+2000 to U+200A; U+200B and the joiners after it are not white space.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto c = decode_utf8_at(text, begin);
    // An ill-formed sequence decodes as U+FFFD, which is not white space, so trimming stops there
    // and keeps its bytes.
    if (!is_white_space(c.value)) break;
    begin += c.size;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    auto c = decode_utf8_at(text, pos);
    pos += c.size;
    // `end` is the byte after the last non-space code point, so trailing white space drops out;
    // text that is all white space gives an empty view at its end.
    if (!is_white_space(c.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    auto c = decode_utf8_at(text, pos);
    if (is_white_space(c.value)) {
      if (start != std::string_view::npos) pieces.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.size;
  }
  // A piece that runs to the end of the text has no white space after it to close it.
  if (start != std::string_view::npos) pieces.push_back(text.substr(start));
  return pieces;
}

std::string to_upper(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toUpper(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string to_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace tarv::util
