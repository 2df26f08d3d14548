// A YAML value tree: one document, read whole before any record is read
// from it (stream.hpp), or built in code to be written (write.hpp).
//
// Plain scalars are resolved by the YAML 1.2 core schema (null, bool, int,
// float, otherwise string); a quoted scalar is always a string. Every node
// keeps the text it was written with and its position, and mappings keep
// their entries in document order, duplicate keys included: the record
// readers (read.hpp) decide what a repeated key means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::platform::yaml {

// 1-based position of a node in its text; line 0 means unknown (built in code).
struct Mark {
  std::size_t line = 0;
  std::size_t column = 0;
};

enum class Type { Null, Bool, Int, Float, String, Sequence, Mapping };

struct Entry;

class Node {
 public:
  Node() = default;  // a null

  static Node null();
  static Node string(std::string text);
  static Node boolean(bool value);
  static Node integer(std::int64_t value);
  static Node unsigned_integer(std::uint64_t value);
  static Node floating(double value);
  static Node sequence();
  static Node mapping();

  // Builders for writers: append an item or an entry (in order).
  Node& push(Node item);
  Node& add(std::string key, Node value);

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::Null; }
  bool is_scalar() const { return type_ != Type::Sequence && type_ != Type::Mapping; }
  bool is_sequence() const { return type_ == Type::Sequence; }
  bool is_mapping() const { return type_ == Type::Mapping; }
  // A plain scalar written with no characters at all (`key:` with no value).
  bool is_empty_plain() const { return type_ == Type::Null && !quoted_ && text_.empty(); }
  bool quoted() const { return quoted_; }
  const Mark& mark() const { return mark_; }

  // Scalars: the text as written (escapes resolved); for a null, the word
  // it was written with ("", "~", "null", ...).
  const std::string& text() const { return text_; }
  bool bool_value() const { return bool_; }
  // Int: magnitude and sign, so the whole u64 and i64 ranges fit.
  bool negative() const { return negative_; }
  std::uint64_t magnitude() const { return magnitude_; }
  double float_value() const { return float_; }

  const std::vector<Node>& items() const { return items_; }
  const std::vector<Entry>& entries() const { return entries_; }

  // Used by the reader that builds trees.
  static Node scalar(std::string text, bool quoted, Mark mark);  // resolves plain ones
  static Node resolved(Type type, std::string text, Mark mark);  // explicit tag
  void set_mark(Mark mark) { mark_ = mark; }
  std::vector<Node>& mutable_items() { return items_; }
  std::vector<Entry>& mutable_entries() { return entries_; }
  // False when an explicit tag named a type the text cannot be (`!!int abc`).
  bool valid() const { return valid_; }

 private:
  Type type_ = Type::Null;
  bool quoted_ = false;
  bool valid_ = true;
  bool bool_ = false;
  bool negative_ = false;
  std::uint64_t magnitude_ = 0;
  double float_ = 0;
  std::string text_;
  Mark mark_;
  std::vector<Node> items_;
  std::vector<Entry> entries_;
};

struct Entry {
  Node key;
  Node value;
};

// The type a plain scalar of this text has under the core schema.
Type resolve_plain(std::string_view text);

// How a found value is described in "invalid type: {}, expected {}":
// "unit value", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"abc\"", "sequence", "map".
std::string describe(const Node& node);
// The same without the value: "unit value", "boolean", "integer",
// "floating point", "string", "sequence", "map".
std::string describe_kind(const Node& node);

}  // namespace tarv::platform::yaml
