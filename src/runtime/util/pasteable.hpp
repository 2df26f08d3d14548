// Text quoted so that a user can paste it, as a message shows it, into a
// Python call or a shell command and get the same text back. Both forms
// stay on one line and hold nothing raw that a terminal acts on or that
// reorders the message around them (control and bidi characters, bytes
// that are not UTF-8, are written as escapes); every other character is
// kept as it is.
#pragma once

#include <string>
#include <string_view>

namespace tarv::util {

// A Python string literal in single quotes: '\\' and '\'' escaped,
// "\n", "\r", "\t", "\xNN" for the other control characters up to U+00FF,
// "\uXXXX" for the line and paragraph separators and bidi controls, and
// "\udcNN" for a byte that is not UTF-8 (how Python names such a byte of
// a path: os.fsencode turns it back into the byte).
std::string python_str_literal(std::string_view text);

// One word of a POSIX shell: in single quotes ('it'\''s'), or, when the
// text holds a character that must not be shown raw, in the $'...' form
// (POSIX since 2024; bash, zsh and ksh long before) with "\\", "\'" and
// "\NNN" (three octal digits) for each byte of such a character.
std::string shell_word(std::string_view text);

}  // namespace tarv::util
