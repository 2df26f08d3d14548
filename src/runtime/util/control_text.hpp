// Control characters in text that comes from users or from outside:
// telling them, and writing them as escapes so that a quoted name never
// breaks a line of a message or drives a terminal.
#pragma once

#include <string>
#include <string_view>

namespace tarv::util {

// C0 (U+0000-U+001F), DEL (U+007F) and C1 (U+0080-U+009F).
constexpr bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Whether `text` holds a control character or an ill-formed UTF-8
// sequence (whose bytes a terminal may take for C1 controls).
bool has_control(std::string_view text);

// `text` with each control character written as an escape ("\n", "\r",
// "\t", else "\u" and four hex digits, as "\u001b") and each byte of an
// ill-formed sequence as "\x" and two hex digits; everything else as it is.
std::string escape_control(std::string_view text);

}  // namespace tarv::util
