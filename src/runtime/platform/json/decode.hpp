// Typed reading of a parsed Node into a record, with the reader messages
// every record of the system shares:
//   missing field `x`                 (a required key is absent)
//   duplicate field `x`               (a known key is given twice)
//   invalid type: string "a", expected u64
//   invalid value: integer `-1`, expected u64
//   invalid length 3, expected struct SuspendedInfo with 4 elements
//   unknown variant `Ready`, expected `ready` or `drifted`
// each followed by " at line L column C" in Error::display().
//
// A record reader is a `decode(const Node&, Record&)` overload in the
// record's own namespace (found by argument-dependent lookup, so records can
// nest in one another, in std::vector and in std::optional), usually one
// call of decode_struct. record.hpp shows the whole pattern.
//
// A reader written once for both kinds of input, as a template over the
// value type V (Node or Value), also reads from the fast reader
// (value.hpp): read_text() then tries the fast reader first and reads the
// text again through parse() only when that fails, for the message. The
// Value overloads below accept exactly what the Node overloads accept and
// fail without a message.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/platform/json/node.hpp"
#include "runtime/platform/json/value.hpp"
#include "runtime/util/huge_pages.hpp"

namespace tarv::platform::json {

// What serde-style messages call the value found: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe(const Node& n);

Error invalid_type(const Node& found, std::string_view expected);
Error invalid_value(const Node& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected, Pos at);
Error missing_field(std::string_view name, Pos at);
Error duplicate_field(std::string_view name, Pos at);
// "unknown variant `x`, expected `a` or `b`" (one, two or more choices).
Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected, Pos at);

// Scalars. Unsigned fields refuse negative numbers (invalid value) and
// numbers with a fraction or exponent (invalid type).
Result<void> decode(const Node& n, std::string& out);
Result<void> decode(const Node& n, bool& out);
Result<void> decode(const Node& n, std::uint64_t& out);
Result<void> decode(const Node& n, std::uint32_t& out);
Result<void> decode(const Node& n, std::int64_t& out);
Result<void> decode(const Node& n, double& out);

// null is absent; anything else must read as T.
template <class T>
Result<void> decode(const Node& n, std::optional<T>& out) {
  if (n.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  auto r = decode(n, value);
  if (!r) return r;
  out = std::move(value);
  return {};
}

template <class T>
Result<void> decode(const Node& n, std::vector<T>& out) {
  if (!n.is_array()) return fail(invalid_type(n, "a sequence"));
  out.clear();
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    T value{};
    auto r = decode(item, value);
    if (!r) return r;
    out.push_back(std::move(value));
  }
  return {};
}

// An object read as a map; a key given twice is refused.
template <class T>
Result<void> decode(const Node& n, std::map<std::string, T>& out) {
  if (!n.is_object()) return fail(invalid_type(n, "a map"));
  out.clear();
  for (const auto& m : n.members) {
    T value{};
    auto r = decode(m.value, value);
    if (!r) return r;
    if (!out.emplace(m.key, std::move(value)).second) return fail(duplicate_field(m.key, m.key_end));
  }
  return {};
}

// One key of a record: its name, whether it must be present, and how its
// value is read into the record.
struct Field {
  std::string_view name;
  bool required = true;
  std::function<Result<void>(const Node&)> read;
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A key read with decode() into a member of the record: what field()
// gives. It converts to Field; readers written for both kinds of input
// pass it to decode_struct as it is.
template <class T>
struct FieldOf {
  static constexpr bool required = !is_optional<T>::value;
  std::string_view name;
  T* target;

  template <class V>
  Result<void> read(const V& n) const {
    return decode(n, *target);
  }
  operator Field() const {
    return Field{name, required, [target = target](const Node& n) { return decode(n, *target); }};
  }
};

// A key read by a reader of the record's own: `read` takes the key's value
// as a Node or a Value (a generic lambda does both), so a record reader
// written once for both kinds of input can read a key its own way. What
// field_by() gives.
template <class Read>
struct FieldBy {
  std::string_view name;
  bool required;
  Read reader;

  template <class V>
  Result<void> read(const V& n) const {
    return reader(n);
  }
  operator Field() const {
    return Field{name, required, [reader = reader](const Node& n) { return reader(n); }};
  }
};

template <class Read>
FieldBy<Read> field_by(std::string_view name, bool required, Read read) {
  return FieldBy<Read>{name, required, std::move(read)};
}

// What decode_struct takes as fields: field() and field_by().
template <class F>
concept StructField = requires(const F& f, const Value& v) {
  { f.name } -> std::convertible_to<std::string_view>;
  { f.read(v) } -> std::same_as<Result<void>>;
  static_cast<bool>(f.required);
  Field(f);
};

// A key that may be absent, leaving `target` at its default; when present
// it must read as the target's type (null is refused unless the target is
// a std::optional).
template <class T>
auto defaulted(std::string_view name, T& target) {
  return field_by(name, false, [&target](const auto& v) { return decode(v, target); });
}

// A key read with decode(); a std::optional target makes the key optional
// (missing and null both leave it empty), any other target makes it required.
template <class T>
FieldOf<T> field(std::string_view name, T& target) {
  return FieldOf<T>{name, &target};
}

// Reads a record given as an object (keys in any order, unknown keys
// skipped, a known key twice refused, required keys checked after the
// last member in declaration order) or as an array holding exactly one
// value per field in declaration order. `expected` names the record in
// messages, e.g. "struct LockInfo".
Result<void> decode_struct(const Node& n, std::string_view expected, const std::vector<Field>& fields);

// The same with the fields as arguments: decode_struct(n, "struct X",
// field("a", out.a), field("b", out.b)), for a Node or a Value.
template <StructField... F>
Result<void> decode_struct(const Node& n, std::string_view expected, const F&... fields) {
  return decode_struct(n, expected, std::vector<Field>{Field(fields)...});
}

// For readers written once for both kinds of input: a value of the wrong
// JSON type (invalid_type for a Node, a bare refusal for a Value), and an
// object's members in text order (each with `key` and `value`).
inline Unexpected<Error> wrong_type(const Node& n, std::string_view expected) {
  return fail(invalid_type(n, expected));
}
inline const std::vector<Node::Member>& members_of(const Node& n) { return n.members; }

// ---- Reading from the fast reader: the same rules, no messages.

inline Unexpected<Error> refused() { return fail(Error{}); }

Result<void> decode(const Value& v, std::string& out);
Result<void> decode(const Value& v, bool& out);
Result<void> decode(const Value& v, std::uint64_t& out);
Result<void> decode(const Value& v, std::uint32_t& out);
Result<void> decode(const Value& v, std::int64_t& out);
Result<void> decode(const Value& v, double& out);

// Whether T has a reader for the fast reader's values.
template <class T>
concept FastReadable = requires(const Value& v, T& t) {
  { decode(v, t) } -> std::same_as<Result<void>>;
};

template <FastReadable T>
Result<void> decode(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  if (!decode(v, value)) return refused();
  out = std::move(value);
  return {};
}

template <FastReadable T>
Result<void> decode(const Value& v, std::vector<T>& out) {
  if (!v.is_array()) return refused();
  out.clear();
  out.reserve(v.count());
  util::advise_huge_pages(out.data(), out.capacity() * sizeof(T));
  for (Value item : v.items()) {
    if (!decode(item, out.emplace_back())) return refused();
  }
  return {};
}

template <FastReadable T>
Result<void> decode(const Value& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return refused();
  out.clear();
  for (const auto& m : v.members()) {
    T value{};
    if (!decode(m.value, value)) return refused();
    if (!out.emplace(m.key, std::move(value)).second) return refused();
  }
  return {};
}

inline Unexpected<Error> wrong_type(const Value&, std::string_view) { return refused(); }
inline Value::Members members_of(const Value& v) { return v.members(); }

template <StructField... F>
Result<void> decode_struct(const Value& v, std::string_view, const F&... fields) {
  constexpr std::size_t count = sizeof...(F);
  if (v.is_array()) {
    auto items = v.items();
    auto it = items.begin();
    bool ok = true;
    auto one = [&](const auto& f) {
      if (!ok || it == items.end()) return ok = false;
      ok = static_cast<bool>(f.read(*it));
      ++it;
      return ok;
    };
    (one(fields) && ...);
    if (!ok || !(it == items.end())) return refused();
    return {};
  }
  if (!v.is_object()) return refused();
  std::array<bool, count> seen{};
  for (const auto& m : v.members()) {
    std::size_t i = 0;
    bool ok = true;
    auto one = [&](const auto& f) {
      std::size_t at = i++;
      if (f.name != m.key) return false;
      if (seen[at]) {
        ok = false;
      } else {
        seen[at] = true;
        ok = static_cast<bool>(f.read(m.value));
      }
      return true;
    };
    (one(fields) || ...);
    if (!ok) return refused();
  }
  std::size_t i = 0;
  bool complete = true;
  ((complete = (seen[i++] || !fields.required) && complete), ...);
  if (!complete) return refused();
  return {};
}

namespace detail {

template <class T>
Result<T> read_text_as(std::string_view text, const std::optional<Document>& doc) {
  if constexpr (FastReadable<T>) {
    if (doc) {
      T value{};
      if (decode(doc->root(), value)) return value;
    }
  }
  auto node = parse(text);
  if (!node) return fail(std::move(node).error());
  T value{};
  auto r = decode(*node, value);
  if (!r) return fail(std::move(r).error());
  return value;
}

}  // namespace detail

// Parses a whole text and reads it as T (default-constructible). A T whose
// reader also takes a Value is read by the fast reader first.
template <class T>
Result<T> read_text(std::string_view text) {
  if constexpr (FastReadable<T>)
    return detail::read_text_as<T>(text, Document::read(text));
  else
    return detail::read_text_as<T>(text, std::nullopt);
}

// The same over a whole string, which the fast reader reads in place
// when the string has room for its padding (see Document::read).
template <class T, std::same_as<std::string> S>
Result<T> read_text(const S& text) {
  if constexpr (FastReadable<T>)
    return detail::read_text_as<T>(text, Document::read(text));
  else
    return detail::read_text_as<T>(text, std::nullopt);
}

}  // namespace tarv::platform::json
