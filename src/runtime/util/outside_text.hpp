// Text from outside (HTTP answers, warehouse messages, tool output, names)
// written into a log line, a Slack notice or an error: escaped so that it
// stays data, and bounded.
#pragma once

#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tarv::util {

enum class TextEscape {
  // Control characters (C0, DEL, C1, and the line and paragraph
  // separators U+2028 and U+2029) as \n, \r, \t or \uXXXX, bidi controls
  // as \uXXXX, and each byte of ill-formed UTF-8 as \xNN: the text stays
  // on one line, holds nothing a terminal acts on, and cannot reorder the
  // text around it. Every other character (joiners, marks, letters of every
  // script) is kept as it is, and so are backslashes.
  Controls,
  // Slack message markup: "&", "<" and ">" as "&amp;", "&lt;" and "&gt;",
  // so that no mention, link or channel reference comes from the text;
  // line breaks and tabs kept; every other control character and
  // ill-formed byte as Controls writes it.
  SlackMarkup,
};

// C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F).
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The bidi controls (the Unicode property Bidi_Control): the Arabic letter
// mark U+061C, the marks U+200E and U+200F, the embeddings and overrides
// U+202A-U+202E and the isolates U+2066-U+2069. Shown raw, they reorder
// the text that follows them on the line.
constexpr bool is_bidi_control(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// What is never shown raw: the control characters, the line and paragraph
// separators some readers break lines at, and the bidi controls.
constexpr bool is_escaped_when_shown(char32_t cp) {
  return is_control(cp) || cp == 0x2028 || cp == 0x2029 || is_bidi_control(cp);
}

// Appends `prefix` and `value` as `digits` lower-case hex digits
// ("\\u", 0x202E, 4 gives "\\u202e").
void append_hex_escape(std::string& out, std::string_view prefix, unsigned value, int digits);

// Whether `text` holds a control character or an ill-formed UTF-8
// sequence (whose bytes a terminal may take for C1 controls).
bool has_control(std::string_view text);

// `text` escaped as `how` says.
std::string escape_text(std::string_view text, TextEscape how);

// A path as a message shows it: escape_text(path, Controls), whole. A
// path holds the names it was made from (asset names, the state directory
// of tarv.yaml): a control or bidi character in it must not break or
// reorder the message.
std::string shown_path(const std::filesystem::path& path);

// escape_text(text, how) when that takes at most `max` bytes. Otherwise
// its beginning and its end around the mark " ...[N bytes cut]... ", N
// being the number of bytes of `text` left out, the whole at most `max`
// bytes (or the mark alone, should `max` be smaller than the mark). No
// character and no escape is ever split.
std::string bounded_text(std::string_view text, std::size_t max, TextEscape how);

// The bound of an HTTP answer's text quoted into an error message.
inline constexpr std::size_t kQuotedAnswerBytes = 2000;

// An HTTP answer's text (a body, or a message it holds) as an error
// message quotes it: every occurrence of each of `secrets` (the
// credentials the request carried; empty ones are skipped) replaced by
// "[redacted]", control characters escaped, and bounded to
// kQuotedAnswerBytes.
std::string quote_answer(std::string_view text, std::span<const std::string_view> secrets);
inline std::string quote_answer(std::string_view text, std::initializer_list<std::string_view> secrets = {}) {
  return quote_answer(text, std::span<const std::string_view>(secrets.begin(), secrets.size()));
}

}  // namespace tarv::util
