/*
 * Checks and decodes UTF-8 through one rule, sequence_length, which gives either the length of a
 * well-formed sequence or the size of the maximal ill-formed subpart; the validator, the lossy
 * copy and decode_utf8_at all step by it. append_utf8 and code_point_name go the other way, from a
 * code point to bytes or to its name.
 */
#include "runtime/util/utf8.hpp"

#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <cstring>

namespace tarv::util {

namespace {

// Length of the well-formed sequence starting at `i`, or 0 when it is
// ill-formed; `bad` then receives the length of the maximal ill-formed
// subpart to replace (at least 1).
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need;
  std::uint8_t lo = 0x80, hi = 0xBF;
  // A continuation byte (0x80-0xBF), an overlong lead (0xC0-0xC1) or 0xF5-0xFF starts no sequence
  // and falls to the last branch, with bad = 1.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // Narrowing the second byte's range rejects overlong three-byte forms (E0) and the surrogates
    // U+D800-U+DFFF (ED); below, it rejects overlong four-byte forms (F0) and anything above
    // U+10FFFF (F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // A truncated sequence: `bad` counts the bytes that are there, so 0xE2 0x82 at the end of
      // the text is one subpart of two bytes.
      bad = k;
      return 0;
    }
    std::uint8_t d = b(i + k);
    std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (d < l || d > h) {
      // The failing byte begins the next step, so an ASCII byte after a lone lead is kept.
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      // memcpy reads eight bytes with no alignment rule; any set high bit ends the fast run.
      if (word & 0x8080808080808080u) break;
      i += 8;
    }
    if (i == bytes.size()) break;
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0, bad = 0;
  while (i < bytes.size()) {
    std::size_t n = sequence_length(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

CodePoint decode_utf8_at(std::string_view bytes, std::size_t i) {
  std::size_t bad = 0;
  const std::size_t n = sequence_length(bytes, i, bad);
  if (n == 0) return {U'\uFFFD', bad, false};
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<std::uint8_t>(bytes[i + k])); };
  switch (n) {
    case 1: return {b(0), 1};
    case 2: return {((b(0) & 0x1F) << 6) | (b(1) & 0x3F), 2};
    case 3: return {((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
    default: return {((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
  }
}

std::string clip_utf8(std::string_view text, std::size_t max) {
  // Clipping only pays when the text is longer in bytes than the result.
  if (text.size() <= max) return std::string(text);
  // This is reached only with more bytes than `max`; code points are counted, and each ill-formed
  // subpart counts as one.
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).size) ++count;
  if (count <= max) return std::string(text);
  const std::size_t head = max / 2;
  // With max 5 and 10 code points, head is 2 and tail_from is 7, giving code points 0-1, then
  // "...", then 7-9; tail_from exceeds head whenever count > max, so head_end is set before the
  // loop breaks.
  const std::size_t tail_from = count - (max - head);
  std::size_t head_end = 0, tail_start = text.size(), k = 0;
  for (std::size_t i = 0; i < text.size(); i += decode_utf8_at(text, i).size, ++k) {
    if (k == head) head_end = i;
    if (k == tail_from) {
      tail_start = i;
      break;
    }
  }
  std::string out(text.substr(0, head_end));
  out += "...";
  out += text.substr(tail_start);
  return out;
}

std::string code_point_name(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace tarv::util
