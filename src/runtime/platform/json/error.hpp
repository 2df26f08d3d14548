// The error of reading or writing JSON: a message and, for a reader, the
// line and column where it arose.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/util/expected.hpp"

namespace tarv::platform::json {

// A place in the text: 1-based line; column = bytes consumed on that line
// (the column of the last byte read, 0 right after a line break).
struct Pos {
  std::size_t line = 0;
  std::size_t column = 0;

  bool operator==(const Pos&) const = default;
};

// How many characters of the text being read a message quotes at most
// (a longer text is cut in its middle): the text can be of any size.
inline constexpr std::size_t kQuotedTextLimit = 80;

struct Error {
  std::string message;
  Pos pos;  // line 0: no position (writer errors)
  // The message without any value of the text it quotes (a token, a
  // string, a number, a variant): "invalid type: string, expected u64".
  // Key names stay. Set by every reader message of this layer; empty when
  // the message's maker gave none.
  std::string unquoted;

  // An error whose message quotes nothing of the text.
  static Error plain(std::string message, Pos pos) {
    std::string copy = message;
    return Error{std::move(message), pos, std::move(copy)};
  }

  // "missing field `ttl_secs` at line 1 column 42", or the bare message.
  std::string display() const;
  // The same for a text that holds secrets (credential and key files,
  // token answers): the unquoted message, or "invalid content" when there
  // is none, and the position. Nothing of the text itself.
  std::string display_unquoted() const;
};

template <class T>
using Result = tarv::Expected<T, Error>;

}  // namespace tarv::platform::json
