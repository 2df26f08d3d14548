// Typed reading of records from a YAML value tree (node.hpp).
//
// Every record reader follows the same rules: keys it does not know are
// ignored with their whole value, a known key given twice fails with
// "duplicate field `x`", values are read in the order the keys stand in the
// text (so the first bad value in the text is the one reported), and only
// then is the first missing required key reported, in field order
// ("missing field `x`"). A value of the wrong shape fails with
// "invalid type: {found}, expected {what}".
//
// Two ways of reading scalars:
// - Scalars::Typed (resource documents): a text field takes only a YAML
//   string, so a plain 42, true or null is refused, and a boolean or
//   number field refuses a quoted value.
// - Scalars::AsText (files the system writes itself, and "tarv.yaml"): a
//   text field takes any scalar as its text, and an empty plain value
//   (`key:` and nothing) reads as an empty mapping or sequence.
// In both, null or absent optional fields are absent.
//
// A record reader, the pattern to copy:
//
//   namespace yaml = tarv::platform::yaml;
//
//   Expected<OnDriftEntry, yaml::ReadError> read_on_drift_entry(
//       const yaml::Node& node, yaml::Scalars scalars) {
//     OnDriftEntry out;                      // defaults of optional fields
//     TARV_TRY(yaml::Fields(node, "struct OnDriftEntry", scalars)
//                  .required("conditions", out.conditions)   // std::string
//                  .required("sync", out.sync)
//                  .optional("with", out.with)                // map<string, string>
//                  .optional("mergePosition", out.merge_position, read_merge_position)
//                  .read());
//     return out;
//   }
//
//   // An enumeration: the accepted texts in order, the index of the one found.
//   Expected<MergePosition, yaml::ReadError> read_merge_position(
//       const yaml::Node& node, yaml::Scalars scalars) {
//     static constexpr std::string_view names[] = {"beforeOrigin", "afterOrigin"};
//     auto index = TARV_TRY(yaml::read_variant(node, names, scalars));
//     return static_cast<MergePosition>(index);
//   }
//
// Field types read without a reader of their own: std::string, bool,
// std::uint32_t, std::uint64_t, std::int64_t, double, std::optional<T>,
// std::vector<T>, std::map/std::unordered_map<std::string, T> (a key given
// twice keeps its last value), and any type with a specialisation of
// yaml::Read<T>. A reader given to `required`/`optional` is any callable
// (const Node&, Scalars) -> Expected<T, ReadError>, or (const Node&).
// Errors of nested values come back with the key path set
// ("onDrift[0].sync"); ReadError::message stays the bare text.
//
// Internally tagged records (a `type` key choosing the variant) read the
// tag first with read_tag, then the variant's own fields with Fields (the
// tag key is simply not one of its fields).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "runtime/platform/yaml/error.hpp"
#include "runtime/platform/yaml/node.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::yaml {

enum class Scalars { Typed, AsText };

template <class T, class Enable = void>
struct Read;  // static Expected<T, ReadError> read(const Node&, Scalars)

template <class T>
Expected<T, ReadError> read(const Node& node, Scalars scalars = Scalars::Typed) {
  return Read<T>::read(node, scalars);
}

// An unsigned integer up to `max`: "invalid value: integer `-1`, expected u32"
// beyond the range, "invalid type: ..., expected u32" for any other value.
Expected<std::uint64_t, ReadError> read_unsigned(const Node& node, std::uint64_t max,
                                                 std::string_view expected);

// The index of the scalar's text among `variants` (exact, case-sensitive),
// or "unknown variant `x`, expected ...".
Expected<std::size_t, ReadError> read_variant(const Node& node,
                                              std::span<const std::string_view> variants,
                                              Scalars scalars = Scalars::Typed);

// The tag of an internally tagged record: the value of `key`, wherever it
// stands in the mapping, as the index of its text among `variants`.
// `expecting` names the record for the invalid-type message
// ("internally tagged enum DesiredCondition").
Expected<std::size_t, ReadError> read_tag(const Node& node, std::string_view key,
                                          std::string_view expecting,
                                          std::span<const std::string_view> variants,
                                          Scalars scalars = Scalars::Typed);

// Whether the node stands for a mapping: a mapping, or in AsText mode an
// empty plain value.
bool reads_as_mapping(const Node& node, Scalars scalars);
bool reads_as_sequence(const Node& node, Scalars scalars);

class Fields {
 public:
  // `expecting` names the record in the invalid-type message ("struct X").
  // Field keys are kept as views: pass literals.
  Fields(const Node& node, std::string_view expecting, Scalars scalars = Scalars::Typed)
      : node_(node), expecting_(expecting), scalars_(scalars) {}

  // A required field: absent gives "missing field `key`".
  template <class T>
  Fields& required(std::string_view key, T& out) {
    return add(key, true, out, [](const Node& n, Scalars s) { return Read<T>::read(n, s); });
  }
  template <class T, class F>
  Fields& required(std::string_view key, T& out, F reader) {
    return add(key, true, out, std::move(reader));
  }

  // A field that may be absent: `out` keeps the value it holds (its
  // default). Null reads as absent for std::optional fields.
  template <class T>
  Fields& optional(std::string_view key, T& out) {
    return add(key, false, out, [](const Node& n, Scalars s) { return Read<T>::read(n, s); });
  }
  template <class T, class F>
  Fields& optional(std::string_view key, T& out, F reader) {
    return add(key, false, out, std::move(reader));
  }

  // Reads the mapping into the fields declared.
  Expected<void, ReadError> read();

  // Reads the mapping into the fields of `record`, then wraps the record in
  // `Out` (a variant record of which it is one alternative).
  template <class Out, class V>
  Expected<Out, ReadError> read_into(V& record) {
    auto r = read();
    if (!r) return fail(std::move(r).error());
    return Out{std::move(record)};
  }

  Scalars scalars() const { return scalars_; }

 private:
  struct Slot {
    std::string_view key;
    bool required;
    std::function<Expected<void, ReadError>(const Node&)> assign;
  };

  template <class T, class F>
  Fields& add(std::string_view key, bool required, T& out, F reader) {
    Scalars scalars = scalars_;
    slots_.push_back(Slot{key, required,
                          [&out, reader = std::move(reader), scalars](const Node& n)
                              -> Expected<void, ReadError> {
                            if constexpr (std::is_invocable_v<F, const Node&, Scalars>) {
                              auto r = reader(n, scalars);
                              if (!r) return fail(std::move(r).error());
                              out = std::move(r).value();
                            } else {
                              auto r = reader(n);
                              if (!r) return fail(std::move(r).error());
                              out = std::move(r).value();
                            }
                            return {};
                          }});
    return *this;
  }

  const Node& node_;
  std::string_view expecting_;
  Scalars scalars_;
  std::vector<Slot> slots_;
};

// Built-in field types.

template <>
struct Read<std::string> {
  static Expected<std::string, ReadError> read(const Node& n, Scalars s);
};

template <>
struct Read<bool> {
  static Expected<bool, ReadError> read(const Node& n, Scalars s);
};

template <>
struct Read<std::uint32_t> {
  static Expected<std::uint32_t, ReadError> read(const Node& n, Scalars) {
    auto v = read_unsigned(n, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!v) return fail(std::move(v).error());
    return static_cast<std::uint32_t>(*v);
  }
};

template <>
struct Read<std::uint64_t> {
  static Expected<std::uint64_t, ReadError> read(const Node& n, Scalars) {
    return read_unsigned(n, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
};

template <>
struct Read<std::int64_t> {
  static Expected<std::int64_t, ReadError> read(const Node& n, Scalars s);
};

template <>
struct Read<double> {
  static Expected<double, ReadError> read(const Node& n, Scalars s);
};

template <class T>
struct Read<std::optional<T>> {
  static Expected<std::optional<T>, ReadError> read(const Node& n, Scalars s) {
    if (n.is_null()) return std::optional<T>();
    auto v = Read<T>::read(n, s);
    if (!v) return fail(std::move(v).error());
    return std::optional<T>(std::move(v).value());
  }
};

template <class T>
struct Read<std::vector<T>> {
  static Expected<std::vector<T>, ReadError> read(const Node& n, Scalars s) {
    if (!reads_as_sequence(n, s)) return fail(invalid_type(n, "a sequence"));
    std::vector<T> out;
    out.reserve(n.items().size());
    for (std::size_t i = 0; i < n.items().size(); ++i) {
      auto v = Read<T>::read(n.items()[i], s);
      if (!v) return fail(std::move(std::move(v).error().under_index(i)));
      out.push_back(std::move(v).value());
    }
    return out;
  }
};

// A value kept as text and checked by `T::parse(std::string)` (durations,
// cron schedules): read as a text scalar, then parsed; a parse failure is
// reported at the node with the parser's display text.
template <class T>
Expected<T, ReadError> read_parsed_text(const Node& n, Scalars s) {
  auto text = Read<std::string>::read(n, s);
  if (!text) return fail(std::move(text).error());
  auto parsed = T::parse(std::move(text).value());
  if (!parsed) return fail(custom_error(n, parsed.error().display()));
  return std::move(parsed).value();
}

namespace detail {
template <class M>
Expected<M, ReadError> read_string_map(const Node& n, Scalars s) {
  if (!reads_as_mapping(n, s)) return fail(invalid_type(n, "a map"));
  M out;
  for (const Entry& e : n.entries()) {
    auto k = Read<std::string>::read(e.key, s);
    if (!k) return fail(std::move(k).error());
    auto v = Read<typename M::mapped_type>::read(e.value, s);
    if (!v) return fail(std::move(std::move(v).error().under_key(*k)));
    out.insert_or_assign(std::move(k).value(), std::move(v).value());
  }
  return out;
}
}  // namespace detail

template <class T>
struct Read<std::map<std::string, T>> {
  static Expected<std::map<std::string, T>, ReadError> read(const Node& n, Scalars s) {
    return detail::read_string_map<std::map<std::string, T>>(n, s);
  }
};

template <class T>
struct Read<std::unordered_map<std::string, T>> {
  static Expected<std::unordered_map<std::string, T>, ReadError> read(const Node& n, Scalars s) {
    return detail::read_string_map<std::unordered_map<std::string, T>>(n, s);
  }
};

}  // namespace tarv::platform::yaml
