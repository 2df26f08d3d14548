// A parsed JSON document that keeps what a strict record reader needs and
// nlohmann::json drops: every member of an object in text order (a key
// given twice stays twice, so readers can refuse it), integers apart from
// fractional numbers, and the position of every value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/json/error.hpp"

namespace tarv::platform::json {

class Node {
 public:
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  struct Member;

  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;    // Kind::Integer: a number written with '-'
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned
  double number = 0;           // Kind::Float
  std::string text;            // Kind::String: the value; Kind::Float: the number as written
  std::vector<Node> items;     // Kind::Array
  std::vector<Member> members; // Kind::Object, in text order, repeated keys kept

  // Where a type error about this value points: the last byte of a scalar,
  // the opening bracket of an array or object.
  Pos pos;
  // The last byte of the value (the closing bracket of a container).
  Pos end;

  bool is_null() const { return kind == Kind::Null; }
  bool is_object() const { return kind == Kind::Object; }
  bool is_array() const { return kind == Kind::Array; }
  bool is_string() const { return kind == Kind::String; }

  // The value of the first member named `key`, or null.
  const Node* find(std::string_view key) const;
};

struct Node::Member {
  std::string key;
  Pos key_end;  // the closing quote of the key
  Node value;
};

// The deepest nesting of arrays and objects the readers accept.
inline constexpr std::size_t kMaxDepth = 128;

// Parses `text` as exactly one JSON value with nothing but white space
// around it. Objects, strings and numbers follow RFC 8259; strings must be
// valid UTF-8; nesting deeper than kMaxDepth levels is refused.
Result<Node> parse(std::string_view text);

}  // namespace tarv::platform::json
