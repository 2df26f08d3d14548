#include "runtime/util/outside_text.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/util/utf8.hpp"

namespace tarv::util {

namespace {

// Appends the escaped form of the character (or ill-formed sequence)
// starting at byte `i`; returns the number of bytes of `text` it took.
std::size_t append_escaped_unit(std::string& out, std::string_view text, std::size_t i, TextEscape how) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // Printable ASCII, the bulk of every text.
  if (byte >= 0x20 && byte < 0x7F) {
    if (how == TextEscape::SlackMarkup) {
      switch (byte) {
        case '&': out += "&amp;"; return 1;
        case '<': out += "&lt;"; return 1;
        case '>': out += "&gt;"; return 1;
        default: break;
      }
    }
    out += static_cast<char>(byte);
    return 1;
  }
  const CodePoint cp = decode_utf8_at(text, i);
  if (!cp.valid) {
    for (std::size_t k = i; k < i + cp.size; ++k) {
      append_hex_escape(out, "\\x", static_cast<unsigned char>(text[k]), 2);
    }
    return cp.size;
  }
  if (!is_escaped_when_shown(cp.value)) {
    out.append(text.substr(i, cp.size));
    return cp.size;
  }
  if (how == TextEscape::SlackMarkup && (cp.value == U'\n' || cp.value == U'\t')) {
    out += static_cast<char>(cp.value);
    return cp.size;
  }
  switch (cp.value) {
    case U'\n': out += "\\n"; break;
    case U'\r': out += "\\r"; break;
    case U'\t': out += "\\t"; break;
    default: append_hex_escape(out, "\\u", cp.value, 4); break;
  }
  return cp.size;
}

std::string cut_mark(std::size_t cut_bytes) { return " ...[" + std::to_string(cut_bytes) + " bytes cut]... "; }

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view trim_ascii_space(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

void append_hex_escape(std::string& out, std::string_view prefix, unsigned value, int digits) {
  static constexpr char kHexDigits[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexDigits[(value >> shift) & 0xF];
}

bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint c = decode_utf8_at(text, i);
    if (!c.valid || is_control(c.value)) return true;
    i += c.size;
  }
  return false;
}

std::string escape_text(std::string_view text, TextEscape how) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) i += append_escaped_unit(out, text, i, how);
  return out;
}

std::string shown_path(const std::filesystem::path& path) { return escape_text(path.native(), TextEscape::Controls); }

std::string bounded_text(std::string_view text, std::size_t max, TextEscape how) {
  // The mark's longest form: room is kept for it before anything is cut.
  const std::size_t mark_room = cut_mark(text.size()).size();
  const std::size_t room = max > mark_room ? max - mark_room : 0;
  const std::size_t head_room = room - room / 2;

  // Escape from the start until the whole text is done or the result
  // passes `max`; remember the last character boundary inside head_room.
  std::string out;
  std::size_t i = 0, head_in = 0, head_out = 0;
  while (i < text.size() && out.size() <= max) {
    i += append_escaped_unit(out, text, i, how);
    if (out.size() <= head_room) {
      head_in = i;
      head_out = out.size();
    }
  }
  if (out.size() <= max) return out;
  out.resize(head_out);

  // The end: escape the last tail_room bytes (each byte escapes to one or
  // more), then drop characters from its front until it fits.
  const std::size_t tail_room = room - head_out;
  std::size_t from = text.size() - std::min(tail_room, text.size() - head_in);
  for (int k = 0; k < 3 && from > head_in && from < text.size() && is_continuation_byte(text[from]); ++k) ++from;
  std::string tail;
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (byte of text, byte of tail) of each character
  for (std::size_t j = from; j < text.size();) {
    starts.emplace_back(j, tail.size());
    j += append_escaped_unit(tail, text, j, how);
  }
  std::size_t k = 0;
  while (k < starts.size() && tail.size() - starts[k].second > tail_room) ++k;
  const std::size_t tail_in = k < starts.size() ? starts[k].first : text.size();
  const std::size_t tail_out = k < starts.size() ? starts[k].second : tail.size();
  out += cut_mark(tail_in - head_in);
  out.append(tail, tail_out, std::string::npos);
  return out;
}

std::string quote_answer(std::string_view text, std::span<const std::string_view> secrets) {
  std::string redacted(trim_ascii_space(text));
  for (std::string_view secret : secrets) {
    if (secret.empty()) continue;
    static constexpr std::string_view kRedacted = "[redacted]";
    for (std::size_t at = redacted.find(secret); at != std::string::npos;
         at = redacted.find(secret, at + kRedacted.size())) {
      redacted.replace(at, secret.size(), kRedacted);
    }
  }
  return bounded_text(redacted, kQuotedAnswerBytes, TextEscape::Controls);
}

}  // namespace tarv::util
