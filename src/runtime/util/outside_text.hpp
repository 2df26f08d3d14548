// Text from outside (HTTP answers, warehouse messages, tool output, names)
// written into a log line, a Slack notice or an error: escaped so that it
// stays data, and bounded.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tarv::util {

enum class TextEscape {
  // Control characters (C0, DEL, C1, and the line and paragraph
  // separators U+2028 and U+2029) as \n, \r, \t or \uXXXX, and each byte
  // of ill-formed UTF-8 as \xNN: the text stays on one line and holds
  // nothing a terminal acts on. Backslashes are kept as they are.
  Controls,
  // Slack message markup: "&", "<" and ">" as "&amp;", "&lt;" and "&gt;",
  // so that no mention, link or channel reference comes from the text;
  // line breaks and tabs kept; every other control character and
  // ill-formed byte as Controls writes it.
  SlackMarkup,
};

// C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F).
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Whether `text` holds a control character or an ill-formed UTF-8
// sequence (whose bytes a terminal may take for C1 controls).
bool has_control(std::string_view text);

// `text` escaped as `how` says.
std::string escape_text(std::string_view text, TextEscape how);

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
