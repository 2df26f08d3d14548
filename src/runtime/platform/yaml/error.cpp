/*
 * Builds the texts of YAML read errors: each carries a message, a path of keys and indices to the
 * failing node, a position and a form of the message without the offending value. An error is made
 * at the failing node and each enclosing level prepends its key or index on the way out, so the
 * path grows innermost first. display and display_unquoted add the path prefix and the position.
 */
#include "runtime/platform/yaml/error.hpp"

namespace tarv::platform::yaml {

namespace {

std::string located(const std::string& path, const std::string& text, Mark mark) {
  std::string out;
  if (!path.empty()) out += path + ": ";
  out += text;
  if (mark.line > 0)
    out += " at line " + std::to_string(mark.line) + " column " + std::to_string(mark.column);
  return out;
}

}  // namespace

std::string ReadError::display() const { return located(path, message, mark); }

std::string ReadError::display_unquoted() const {
  // Without an unquoted form a fixed text stands in, so the value never shows.
  return located(path, unquoted.empty() ? std::string("invalid content") : unquoted, mark);
}

ReadError& ReadError::under_key(std::string_view key) {
  // Index segments attach without a dot: under_key("items") on "[2].name" gives "items[2].name",
  // on "name" gives "items.name".
  if (path.empty() || path.front() == '[')
    path = std::string(key) + path;
  else
    path = std::string(key) + "." + path;
  return *this;
}

ReadError& ReadError::under_index(std::size_t index) {
  std::string prefix = "[" + std::to_string(index) + "]";
  if (path.empty() || path.front() == '[')
    path = prefix + path;
  else
    path = prefix + "." + path;
  return *this;
}

ReadError missing_field(std::string_view field, Mark mark) {
  return ReadError::plain("missing field `" + std::string(field) + "`", mark);
}

ReadError duplicate_field(std::string_view field, Mark mark) {
  return ReadError::plain("duplicate field `" + std::string(field) + "`", mark);
}

ReadError invalid_type(const Node& found, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  // The unquoted form uses describe_kind instead of describe.
  return ReadError{"invalid type: " + describe(found) + tail, {}, found.mark(),
                   "invalid type: " + describe_kind(found) + tail};
}

ReadError invalid_value(const Node& found, std::string_view expected) {
  const std::string tail = ", expected " + std::string(expected);
  return ReadError{"invalid value: " + describe(found) + tail, {}, found.mark(),
                   "invalid value: " + describe_kind(found) + tail};
}

std::string one_of(std::span<const std::string_view> accepted) {
  auto ticked = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  // Two choices give "`a` or `b`", three give "one of `a`, `b`, `c`".
  if (accepted.empty()) return "there are no variants";
  if (accepted.size() == 1) return ticked(accepted[0]);
  if (accepted.size() == 2) return ticked(accepted[0]) + " or " + ticked(accepted[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    if (i) out += ", ";
    out += ticked(accepted[i]);
  }
  return out;
}

ReadError unknown_variant(const Node& found, std::string_view text,
                          std::span<const std::string_view> accepted) {
  // The unquoted form leaves out the text that was found.
  return ReadError{"unknown variant `" + std::string(text) + "`, expected " + one_of(accepted), {},
                   found.mark(), "unknown variant, expected " + one_of(accepted)};
}

ReadError custom_error(const Node& at, std::string message) {
  // No unquoted form is set, so display_unquoted shows "invalid content".
  return ReadError{std::move(message), {}, at.mark()};
}

}  // namespace tarv::platform::yaml
