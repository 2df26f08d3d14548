/*
 * Holds the JSON record readers shared by the system. The Node overloads check each scalar's kind
 * and range and build serde-style errors that name the value found, each also worded a second way
 * with only its kind. decode_struct matches a Node's object members or array items against a list
 * of Field readers. The Value overloads apply the same acceptance rules but fail with an empty
 * Error from refused().
 */
#include "runtime/platform/json/decode.hpp"

#include <limits>
#include <nlohmann/json.hpp>

#include "runtime/util/utf8.hpp"

namespace tarv::platform::json {

namespace {

// Clips the text, then dumps it as a JSON string so that quotes and control bytes are escaped;
// invalid UTF-8 is replaced rather than made to throw.
std::string quoted(const std::string& s) {
  return nlohmann::json(util::clip_utf8(s, kQuotedTextLimit)).dump(-1, ' ', false,
                                                                   nlohmann::json::error_handler_t::replace);
}

Result<void> unsigned_in_range(const Node& n, std::uint64_t max, std::string_view expected,
                               std::uint64_t& out) {
  // The order of checks picks the message: an Integer node gives invalid value ("integer `-1`,
  // expected u64"), any other non-Unsigned kind gives invalid type (1.5 is "floating point"), and
  // an Unsigned above max gives invalid value.
  if (n.kind == Node::Kind::Integer) return fail(invalid_value(n, expected));
  if (n.kind != Node::Kind::Unsigned) return fail(invalid_type(n, expected));
  if (n.unsigned_value > max) return fail(invalid_value(n, expected));
  out = n.unsigned_value;
  return {};
}

// What the value is, without the value: "string", "integer".
std::string kind_of(const Node& n) {
  // Used for the second wording of an error, which leaves the value itself out.
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return "boolean";
    case Node::Kind::Integer:
    case Node::Kind::Unsigned: return "integer";
    case Node::Kind::Float: return "floating point";
    case Node::Kind::String: return "string";
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

}  // namespace

std::string describe(const Node& n) {
  switch (n.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Boolean: return n.boolean ? "boolean `true`" : "boolean `false`";
    case Node::Kind::Integer: return "integer `" + std::to_string(n.integer) + "`";
    case Node::Kind::Unsigned: return "integer `" + std::to_string(n.unsigned_value) + "`";
    // A float is shown by its text as written, clipped, not by a reformatted number.
    case Node::Kind::Float: return "floating point `" + util::clip_utf8(n.text, kQuotedTextLimit) + "`";
    case Node::Kind::String: return "string " + quoted(n.text);
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

Error invalid_type(const Node& found, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  // The full message, the node's position, then the same message with only the kind in place of
  // the value.
  return Error{"invalid type: " + describe(found) + tail, found.pos, "invalid type: " + kind_of(found) + tail};
}

Error invalid_value(const Node& found, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  return Error{"invalid value: " + describe(found) + tail, found.pos, "invalid value: " + kind_of(found) + tail};
}

Error invalid_length(std::size_t length, std::string_view expected, Pos at) {
  return Error::plain("invalid length " + std::to_string(length) + ", expected " + std::string(expected), at);
}

Error missing_field(std::string_view name, Pos at) {
  return Error::plain("missing field `" + std::string(name) + "`", at);
}

Error duplicate_field(std::string_view name, Pos at) {
  return Error::plain("duplicate field `" + std::string(name) + "`", at);
}

Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> expected, Pos at) {
  std::string choices;
  std::size_t i = 0;
  for (auto e : expected) {
    // The joiner goes before every choice but the first: two give "`a` or `b`", three give "`a`,
    // `b`, or `c`", and one gives "`a`" alone.
    if (i > 0) choices += (i + 1 == expected.size()) ? (expected.size() == 2 ? " or " : ", or ") : ", ";
    choices += "`" + std::string(e) + "`";
    ++i;
  }
  if (expected.size() == 0) choices += "nothing";
  // The found text is clipped in the first wording and dropped from the second.
  return Error{"unknown variant `" + util::clip_utf8(found, kQuotedTextLimit) + "`, expected " + choices, at,
               "unknown variant, expected " + choices};
}

Result<void> decode(const Node& n, std::string& out) {
  if (!n.is_string()) return fail(invalid_type(n, "a string"));
  out = n.text;
  return {};
}

Result<void> decode(const Node& n, bool& out) {
  if (n.kind != Node::Kind::Boolean) return fail(invalid_type(n, "a boolean"));
  out = n.boolean;
  return {};
}

Result<void> decode(const Node& n, std::uint64_t& out) {
  return unsigned_in_range(n, std::numeric_limits<std::uint64_t>::max(), "u64", out);
}

Result<void> decode(const Node& n, std::uint32_t& out) {
  std::uint64_t wide = 0;
  // Read into a wider variable first, so that a refused value leaves `out` untouched.
  auto r = unsigned_in_range(n, std::numeric_limits<std::uint32_t>::max(), "u32", wide);
  if (!r) return r;
  out = static_cast<std::uint32_t>(wide);
  return {};
}

Result<void> decode(const Node& n, std::int64_t& out) {
  if (n.kind == Node::Kind::Integer) {
    out = n.integer;
    return {};
  }
  if (n.kind != Node::Kind::Unsigned) return fail(invalid_type(n, "i64"));
  // An Unsigned node is accepted only up to INT64_MAX; 9223372036854775808 gives invalid value.
  if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(invalid_value(n, "i64"));
  out = static_cast<std::int64_t>(n.unsigned_value);
  return {};
}

Result<void> decode(const Node& n, double& out) {
  switch (n.kind) {
    case Node::Kind::Float: out = n.number; return {};
    // Integers widen to double, so values beyond 2^53 can lose their low digits.
    case Node::Kind::Integer: out = static_cast<double>(n.integer); return {};
    case Node::Kind::Unsigned: out = static_cast<double>(n.unsigned_value); return {};
    default: return fail(invalid_type(n, "f64"));
  }
}

Result<void> decode_struct(const Node& n, std::string_view expected, const std::vector<Field>& fields) {
  if (n.is_array()) {
    // Items are read in order up to the shorter of the two lengths, so a bad item is reported
    // before a wrong length; three items for four fields read all three, then give "invalid length
    // 3, expected struct X with 4 elements" at the array's end.
    for (std::size_t i = 0; i < fields.size() && i < n.items.size(); ++i) {
      auto r = fields[i].read(n.items[i]);
      if (!r) return r;
    }
    if (n.items.size() != fields.size()) {
      std::string what = std::string(expected) + " with " + std::to_string(fields.size()) +
                         (fields.size() == 1 ? " element" : " elements");
      return fail(invalid_length(n.items.size(), what, n.end));
    }
    return {};
  }
  if (!n.is_object()) return fail(invalid_type(n, expected));
  std::vector<bool> seen(fields.size(), false);
  for (const auto& m : n.members) {
    // Only the first field with the member's name reads it; a member matching no field is skipped,
    // and a second member with a known name fails at the end of its key.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].name != m.key) continue;
      if (seen[i]) return fail(duplicate_field(m.key, m.key_end));
      seen[i] = true;
      auto r = fields[i].read(m.value);
      if (!r) return r;
      break;
    }
  }
  // Only the first missing required field in declaration order is reported, at the object's end.
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (!seen[i] && fields[i].required) return fail(missing_field(fields[i].name, n.end));
  return {};
}

Result<void> decode(const Value& v, std::string& out) {
  if (!v.is_string()) return refused();
  out = v.text();
  return {};
}

Result<void> decode(const Value& v, bool& out) {
  if (v.kind() != Node::Kind::Boolean) return refused();
  out = v.boolean();
  return {};
}

Result<void> decode(const Value& v, std::uint64_t& out) {
  // Only Unsigned is taken, so a negative number is refused as in the Node overload.
  if (v.kind() != Node::Kind::Unsigned) return refused();
  out = v.unsigned_value();
  return {};
}

Result<void> decode(const Value& v, std::uint32_t& out) {
  if (v.kind() != Node::Kind::Unsigned || v.unsigned_value() > std::numeric_limits<std::uint32_t>::max())
    return refused();
  out = static_cast<std::uint32_t>(v.unsigned_value());
  return {};
}

Result<void> decode(const Value& v, std::int64_t& out) {
  switch (v.kind()) {
    case Node::Kind::Integer: out = v.integer(); return {};
    case Node::Kind::Unsigned:
      // The same upper bound as the Node overload, so both inputs accept exactly the same numbers.
      if (v.unsigned_value() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return refused();
      out = static_cast<std::int64_t>(v.unsigned_value());
      return {};
    default: return refused();
  }
}

Result<void> decode(const Value& v, double& out) {
  switch (v.kind()) {
    case Node::Kind::Float: out = v.number(); return {};
    case Node::Kind::Integer: out = static_cast<double>(v.integer()); return {};
    case Node::Kind::Unsigned: out = static_cast<double>(v.unsigned_value()); return {};
    default: return refused();
  }
}

}  // namespace tarv::platform::json
