/*
 * Turns YAML scalar text into typed values under the core schema, builds nodes both for the parser
 * and for code that writes trees, and renders nodes for error messages. The private predicates
 * decide which form a plain text matches; scalar() asks resolve_plain for a type, and resolved()
 * then parses the text into the node's bool, sign-and-magnitude integer or double fields. The
 * factory functions used by writers set a canonical text that matches the value they store.
 * describe() and describe_kind() produce the wording quoted in "invalid type" messages.
 */
#include "runtime/platform/yaml/node.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

namespace tarv::platform::yaml {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The empty text is rejected, so a bare "0x", "0o" or lone sign is never an integer form.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}

// The empty text counts as null; this is what `key:` with no value resolves to.
bool is_null_word(std::string_view s) {
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

bool is_bool_word(std::string_view s, bool& value) {
  // The comma expression stores the parsed value and then yields true.
  if (s == "true" || s == "True" || s == "TRUE") return value = true, true;
  if (s == "false" || s == "False" || s == "FALSE") return value = false, true;
  return false;
}

// [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+
bool is_int_form(std::string_view s) {
  // Octal and hex forms take no sign: "-0x1F" loses its sign below, leaves "0x1F", fails the digit
  // check and later resolves as a string.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o')
    return all_of(s.substr(2), [](char c) { return c >= '0' && c <= '7'; });
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') return all_of(s.substr(2), is_hex);
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  return all_of(s, is_digit);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)? | [-+]?\.(inf|Inf|INF) | \.(nan|NaN|NAN)
bool is_float_form(std::string_view s) {
  // NaN takes no sign, but infinity may have one, so the sign is stripped between the two checks.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return true;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s == ".inf" || s == ".Inf" || s == ".INF") return true;
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  bool dot = false;
  if (i < s.size() && s[i] == '.') {
    dot = true;
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on one side of the dot: "." fails, while "1." and ".5" pass.
  if (int_digits == 0 && frac_digits == 0) return false;
  // Digits alone also pass ("5"); resolve_plain tests the int form first, and resolved(Float)
  // relies on this to accept "!!float 5".
  if (int_digits == 0 && !dot) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Any text left after the exponent rejects the whole form, so "1.5x" is a string.
  return i == s.size();
}

// Parses an int form into sign and magnitude; false on 64-bit overflow.
bool parse_int(std::string_view s, bool& negative, std::uint64_t& magnitude) {
  negative = false;
  int base = 10;
  // Only decimal texts carry a sign here, which matches is_int_form. The sign is stripped because
  // from_chars does not accept a leading '+'.
  if (s.size() > 2 && s[0] == '0' && s[1] == 'o') {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    base = 16;
    s.remove_prefix(2);
  } else if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  // from_chars reports out-of-range values, so "18446744073709551616" (2^64) fails here. The
  // full-length check rejects any trailing text.
  return ec == std::errc() && ptr == s.data() + s.size();
}

double parse_float(std::string_view s) {
  bool negative = false;
  // The sign is removed before the special words are compared and is applied at the end, so
  // "-.inf" gives negative infinity.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  double v;
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    v = std::numeric_limits<double>::infinity();
  } else if (s == ".nan" || s == ".NaN" || s == ".NAN") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    std::string digits(s);
    if (!digits.empty() && digits[0] == '.') digits.insert(digits.begin(), '0');
    v = std::strtod(digits.c_str(), nullptr);
  }
  return negative ? -v : v;
}

void append_debug_string(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  // Fixed notation is used, never exponent form, so 1e20 is written out in full digits.
  auto [ptr, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, ec == std::errc() ? ptr : buf);
  // A whole number gets a decimal part so that it still reads as a float: 2.0 prints as "2", which
  // becomes "2.0".
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

}  // namespace

// The order of checks matters. An empty text is null, "true" is a bool, "0x1F" is an int, "1e3" is
// a float, and "yes" falls through to string.
Type resolve_plain(std::string_view text) {
  bool b;
  if (is_null_word(text)) return Type::Null;
  if (is_bool_word(text, b)) return Type::Bool;
  if (is_int_form(text)) return Type::Int;
  if (is_float_form(text)) return Type::Float;
  return Type::String;
}

Node Node::scalar(std::string text, bool quoted, Mark mark) {
  Node n;
  n.mark_ = mark;
  n.quoted_ = quoted;
  // A quoted scalar is never resolved, so '42' stays the string "42" and keeps its text as
  // written.
  if (quoted) {
    n.type_ = Type::String;
    n.text_ = std::move(text);
    return n;
  }
  Type type = resolve_plain(text);
  return resolved(type, std::move(text), mark);
}

Node Node::resolved(Type type, std::string text, Mark mark) {
  Node n;
  n.mark_ = mark;
  n.type_ = type;
  switch (type) {
    case Type::Null:
      // Under an explicit tag, valid_ records whether the text fits the tagged type; the tree
      // builder turns a false value into a syntax error.
      n.valid_ = is_null_word(text);
      break;
    case Type::Bool:
      n.valid_ = is_bool_word(text, n.bool_);
      break;
    case Type::Int:
      // An integer form too large for 64 bits keeps valid_ true and becomes a Float:
      // "99999999999999999999" is stored as about 1e20.
      if (!is_int_form(text)) {
        n.valid_ = false;
      } else if (!parse_int(text, n.negative_, n.magnitude_)) {
        // Beyond 64 bits: kept as a float, as a number that large can only be.
        n.type_ = Type::Float;
        n.float_ = parse_float(text);
      }
      break;
    case Type::Float:
      // A float tag also accepts integer forms, so "!!float 3" holds 3.0.
      n.valid_ = is_float_form(text) || is_int_form(text);
      if (n.valid_) n.float_ = parse_float(text);
      break;
    // Strings and collections need no parsing and always stay valid.
    default:
      break;
  }
  n.text_ = std::move(text);
  return n;
}

Node Node::null() { return Node(); }

Node Node::string(std::string text) {
  Node n;
  n.type_ = Type::String;
  n.text_ = std::move(text);
  return n;
}

Node Node::boolean(bool value) {
  Node n;
  n.type_ = Type::Bool;
  n.bool_ = value;
  n.text_ = value ? "true" : "false";
  return n;
}

Node Node::integer(std::int64_t value) {
  Node n;
  n.type_ = Type::Int;
  n.negative_ = value < 0;
  // The magnitude is found by negating in unsigned arithmetic, so INT64_MIN gives
  // 9223372036854775808 without signed overflow.
  n.magnitude_ = value < 0 ? std::uint64_t(0) - static_cast<std::uint64_t>(value)
                           : static_cast<std::uint64_t>(value);
  n.text_ = std::to_string(value);
  return n;
}

Node Node::unsigned_integer(std::uint64_t value) {
  Node n;
  n.type_ = Type::Int;
  n.magnitude_ = value;
  n.text_ = std::to_string(value);
  return n;
}

Node Node::floating(double value) {
  Node n;
  n.type_ = Type::Float;
  n.float_ = value;
  n.text_ = float_text(value);
  return n;
}

Node Node::sequence() {
  Node n;
  n.type_ = Type::Sequence;
  return n;
}

Node Node::mapping() {
  Node n;
  n.type_ = Type::Mapping;
  return n;
}

Node& Node::push(Node item) {
  items_.push_back(std::move(item));
  return *this;
}

Node& Node::add(std::string key, Node value) {
  entries_.push_back(Entry{Node::string(std::move(key)), std::move(value)});
  return *this;
}

std::string describe(const Node& node) {
  switch (node.type()) {
    case Type::Null:
      return "unit value";
    case Type::Bool:
      return node.bool_value() ? "boolean `true`" : "boolean `false`";
    case Type::Int:
      // A negative zero is printed without its sign: "-0" becomes "integer `0`".
      return "integer `" + std::string(node.negative() && node.magnitude() ? "-" : "") +
             std::to_string(node.magnitude()) + "`";
    case Type::Float:
      return "floating point `" + float_text(node.float_value()) + "`";
    case Type::String: {
      std::string out = "string ";
      append_debug_string(out, node.text());
      return out;
    }
    case Type::Sequence:
      return "sequence";
    case Type::Mapping:
      return "map";
  }
  return "unit value";
}

std::string describe_kind(const Node& node) {
  switch (node.type()) {
    case Type::Null: return "unit value";
    case Type::Bool: return "boolean";
    case Type::Int: return "integer";
    case Type::Float: return "floating point";
    case Type::String: return "string";
    case Type::Sequence: return "sequence";
    case Type::Mapping: return "map";
  }
  return "unit value";
}

}  // namespace tarv::platform::yaml
