// The error of reading YAML: a syntax error of the text, or a record that
// does not fit the tree. `message` is the bare text ("missing field `x`");
// `path` ("spec.onDrift[0]") and `mark` say where, when known.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "runtime/platform/yaml/node.hpp"

namespace tarv::platform::yaml {

struct ReadError {
  std::string message;
  std::string path;
  Mark mark;
  // The message without any value of the text it quotes ("invalid type:
  // string, expected u32"), for texts that hold secrets. Key names, and so
  // the path, stay. Set by the messages of this layer; empty when the
  // message's maker gave none.
  std::string unquoted;

  // An error whose message quotes nothing of the text.
  static ReadError plain(std::string message, Mark mark = {}) {
    std::string copy = message;
    return ReadError{std::move(message), {}, mark, std::move(copy)};
  }

  // "path: message at line L column C", leaving out what is unknown.
  std::string display() const;
  // The same for a text that holds secrets (credential files, dbt
  // profiles): the unquoted message, or "invalid content" when there is
  // none. Nothing of the text's values.
  std::string display_unquoted() const;

  // Used by readers of nested values to say where the error lies.
  ReadError& under_key(std::string_view key);
  ReadError& under_index(std::size_t index);
};

// The message forms shared by every record reader.
ReadError missing_field(std::string_view field, Mark mark = {});
ReadError duplicate_field(std::string_view field, Mark mark = {});
ReadError invalid_type(const Node& found, std::string_view expected);
ReadError invalid_value(const Node& found, std::string_view expected);
ReadError unknown_variant(const Node& found, std::string_view text,
                          std::span<const std::string_view> accepted);
// A message of the reader's own, which may quote the value at `at`.
ReadError custom_error(const Node& at, std::string message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> accepted);

}  // namespace tarv::platform::yaml
