/*
 * Implements the non-template half of the record readers: the shape checks that honour the Scalars
 * mode, the loop that fills the slots Fields has declared, and the readers for strings, booleans
 * and numbers. It also provides the unsigned range check and the variant and tag lookups. Each
 * failure is built with the shared message forms of error.hpp. A failure from a nested value is
 * tagged with its key before it is returned.
 */
#include "runtime/platform/yaml/read.hpp"

namespace tarv::platform::yaml {

// In AsText mode, `key:` with nothing after it reads as an empty mapping; a written null such as
// `~` does not.
bool reads_as_mapping(const Node& node, Scalars scalars) {
  return node.is_mapping() || (scalars == Scalars::AsText && node.is_empty_plain());
}

bool reads_as_sequence(const Node& node, Scalars scalars) {
  return node.is_sequence() || (scalars == Scalars::AsText && node.is_empty_plain());
}

// Entries are scanned in document order, so the first bad value in the text is reported. The
// required check runs only after all entries are read.
Expected<void, ReadError> Fields::read() {
  if (!reads_as_mapping(node_, scalars_)) return fail(invalid_type(node_, expecting_));
  std::vector<bool> seen(slots_.size(), false);
  for (const Entry& entry : node_.entries()) {
    // Non-scalar keys cannot name a field, so they are skipped like unknown keys.
    if (!entry.key.is_scalar()) continue;
    const std::string& key = entry.key.text();
    for (std::size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].key != key) continue;
      // A repeated key fails only when it matches a declared slot; a repeated unknown key is
      // ignored.
      if (seen[i]) return fail(duplicate_field(key, entry.key.mark()));
      seen[i] = true;
      auto r = slots_[i].assign(entry.value);
      if (!r) return fail(std::move(std::move(r).error().under_key(key)));
      break;
    }
  }
  for (std::size_t i = 0; i < slots_.size(); ++i)
    if (slots_[i].required && !seen[i]) return fail(missing_field(slots_[i].key, node_.mark()));
  return {};
}

Expected<std::string, ReadError> Read<std::string>::read(const Node& n, Scalars s) {
  // In AsText mode, any scalar yields its written text: `42` gives "42", `~` gives "~" and an
  // empty plain value gives "".
  if (n.type() == Type::String || (s == Scalars::AsText && n.is_scalar())) return n.text();
  return fail(invalid_type(n, "a string"));
}

Expected<bool, ReadError> Read<bool>::read(const Node& n, Scalars) {
  // Only a resolved bool is accepted, so a quoted "true" (a string) is refused in both modes.
  if (n.type() == Type::Bool) return n.bool_value();
  return fail(invalid_type(n, "a boolean"));
}

Expected<std::int64_t, ReadError> Read<std::int64_t>::read(const Node& n, Scalars) {
  if (n.type() != Type::Int) return fail(invalid_type(n, "i64"));
  constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!n.negative()) {
    if (n.magnitude() > max) return fail(invalid_value(n, "i64"));
    return static_cast<std::int64_t>(n.magnitude());
  }
  // The negative range is one larger than the positive one. A magnitude of 9223372036854775808
  // wraps to INT64_MIN, and 5 wraps to 2^64-5, which casts to -5.
  if (n.magnitude() > max + 1) return fail(invalid_value(n, "i64"));
  return static_cast<std::int64_t>(std::uint64_t(0) - n.magnitude());
}

Expected<double, ReadError> Read<double>::read(const Node& n, Scalars) {
  if (n.type() == Type::Float) return n.float_value();
  if (n.type() == Type::Int) {
    // Large integers are rounded to the nearest double; above 2^53 not every value is exact.
    double v = static_cast<double>(n.magnitude());
    return n.negative() ? -v : v;
  }
  return fail(invalid_type(n, "f64"));
}

Expected<std::uint64_t, ReadError> read_unsigned(const Node& node, std::uint64_t max,
                                                 std::string_view expected) {
  if (node.type() != Type::Int) return fail(invalid_type(node, expected));
  // "-0" has magnitude 0 and passes as 0, while "-1" gives "invalid value".
  if ((node.negative() && node.magnitude() != 0) || node.magnitude() > max)
    return fail(invalid_value(node, expected));
  return node.magnitude();
}

Expected<std::size_t, ReadError> read_variant(const Node& node,
                                              std::span<const std::string_view> variants,
                                              Scalars) {
  // A non-null scalar of any type is compared by its text, so a plain `1` matches the variant "1".
  if (!node.is_scalar() || node.is_null()) return fail(invalid_type(node, "variant identifier"));
  for (std::size_t i = 0; i < variants.size(); ++i)
    if (variants[i] == node.text()) return i;
  return fail(unknown_variant(node, node.text(), variants));
}

Expected<std::size_t, ReadError> read_tag(const Node& node, std::string_view key,
                                          std::string_view expecting,
                                          std::span<const std::string_view> variants,
                                          Scalars scalars) {
  if (!reads_as_mapping(node, scalars)) return fail(invalid_type(node, expecting));
  const Node* tag = nullptr;
  // Every entry is scanned, not only the first match, so a second tag key fails as a duplicate
  // wherever it stands.
  for (const Entry& entry : node.entries()) {
    if (!entry.key.is_scalar() || entry.key.text() != key) continue;
    if (tag) return fail(duplicate_field(key, entry.key.mark()));
    tag = &entry.value;
  }
  if (!tag) return fail(missing_field(key, node.mark()));
  auto index = read_variant(*tag, variants, scalars);
  if (!index) return fail(std::move(std::move(index).error().under_key(key)));
  return *index;
}

}  // namespace tarv::platform::yaml
