/*
 * Decodes a dbt manifest JSON text into a DbtManifest. Each decode overload is a template over
 * json::Node and the fast reader's value type, so one body serves both readers.
 * json::decode_struct performs the strict per-record checks. decode_last_wins reads the nodes and
 * sources maps, and decode_kwargs reads test arguments as generic JSON. A node's version is read
 * beside its fields by read_version once the record has decoded.
 */
#include "runtime/dbt/manifest.hpp"

#include <charconv>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/platform/json/decode.hpp"
#include "runtime/platform/json/strict.hpp"

namespace tarv::dbt {

namespace json = platform::json;

namespace {

// An object read as a map whose repeated keys keep the value read last.
template <class V, class T>
json::Result<void> decode_last_wins(const V& n, std::map<std::string, T>& out) {
  // Cleared so that entries from earlier contents of out do not survive.
  if (!n.is_object()) return json::wrong_type(n, "a map");
  out.clear();
  for (const auto& m : json::members_of(n)) {
    auto [at, added] = out.try_emplace(std::string(m.key));
    // On a repeated key the earlier value is reset to its default before decoding again, so fields
    // missing from the later value do not carry over from the first.
    if (!added) at->second = T{};
    TARV_TRY(decode(m.value, at->second));
  }
  return {};
}

template <class V>
json::Result<void> decode_kwargs(const V& n, nlohmann::json& out) {
  if (!n.is_object()) return json::wrong_type(n, "a map");
  out = nlohmann::json::object();
  // Each value becomes a generic JSON value. A repeated key is overwritten by operator[], so the
  // last one wins. A failed conversion ends the decode.
  for (const auto& m : json::members_of(n)) out[std::string(m.key)] = TARV_TRY(json::to_generic(m.value));
  return {};
}

// The shortest text that reads back as `number` ("1.5", not "1.500000").
std::string shortest_text(double number) {
  // 32 bytes hold any double's shortest form, the longest being 24 characters such as
  // "-1.7976931348623157e+308". Without a format, to_chars writes the shortest text that
  // round-trips, e.g. 2.0 as "2".
  char buffer[32];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, number).ptr);
}

// A model's `version`: a text, or a number written as its digits.
template <class V>
json::Result<void> decode_version(const V& n, std::optional<std::string>& out) {
  using Kind = json::Node::Kind;
  // Two branches are needed because json::Node exposes plain fields while the fast reader's value
  // uses accessor methods.
  if constexpr (std::is_same_v<V, json::Node>) {
    switch (n.kind) {
      // Null clears the version. For example, 2 becomes "2", 1.5 becomes "1.5" and "v1" stays
      // "v1".
      case Kind::Null: out.reset(); return {};
      case Kind::String: out = n.text; return {};
      case Kind::Integer: out = std::to_string(n.integer); return {};
      case Kind::Unsigned: out = std::to_string(n.unsigned_value); return {};
      case Kind::Float: out = shortest_text(n.number); return {};
      default: return json::wrong_type(n, "a string or a number");
    }
  } else {
    switch (n.kind()) {
      case Kind::Null: out.reset(); return {};
      case Kind::String: out = std::string(n.text()); return {};
      case Kind::Integer: out = std::to_string(n.integer()); return {};
      case Kind::Unsigned: out = std::to_string(n.unsigned_value()); return {};
      case Kind::Float: out = shortest_text(n.number()); return {};
      default: return json::wrong_type(n, "a string or a number");
    }
  }
}

// `version` sits beside the record's fields rather than among them, so
// the array form of a node keeps its fixed length.
json::Result<void> read_version(const json::Node& n, std::optional<std::string>& out) {
  // Array-form nodes have no "version" key, so they leave out unchanged.
  const json::Node* version = n.is_object() ? n.find("version") : nullptr;
  return version ? decode_version(*version, out) : json::Result<void>{};
}

json::Result<void> read_version(const json::Value& v, std::optional<std::string>& out) {
  if (!v.is_object()) return {};
  auto version = v.find("version");
  return version ? decode_version(*version, out) : json::Result<void>{};
}

}  // namespace

std::string versioned_model_name(const DbtNode& node) {
  return node.version ? node.name + "_v" + *node.version : node.name;
}

// The readers take a parsed node or a value of the fast reader.
template <class V>
json::Result<void> decode(const V& n, DbtDependsOn& out) {
  // A depends_on without "nodes" keeps an empty list.
  return json::decode_struct(n, "struct DbtDependsOn", json::defaulted("nodes", out.nodes));
}

template <class V>
json::Result<void> decode(const V& n, DbtTestMetadata& out) {
  // "kwargs" is optional (false); when it is present it must be an object.
  return json::decode_struct(
      n, "struct DbtTestMetadata", json::field("name", out.name),
      json::field_by("kwargs", false, [&out](const auto& v) { return decode_kwargs(v, out.kwargs); }));
}

template <class V>
json::Result<void> decode(const V& n, DbtNode& out) {
  TARV_TRY(json::decode_struct(n, "struct DbtNode", json::field("unique_id", out.unique_id),
                               json::field("resource_type", out.resource_type), json::field("name", out.name),
                               json::field("package_name", out.package_name), json::defaulted("tags", out.tags),
                               json::defaulted("depends_on", out.depends_on),
                               json::field("test_metadata", out.test_metadata),
                               json::field("database", out.database), json::field("schema", out.schema),
                               json::field("alias", out.alias)));
  // Runs only after the struct decoded, so field errors are reported before a bad version.
  return read_version(n, out.version);
}

template <class V>
json::Result<void> decode(const V& n, DbtSource& out) {
  return json::decode_struct(n, "struct DbtSource", json::field("unique_id", out.unique_id),
                             json::field("name", out.name), json::field("source_name", out.source_name),
                             json::defaulted("tags", out.tags), json::field("database", out.database),
                             json::field("schema", out.schema), json::field("identifier", out.identifier));
}

template <class V>
json::Result<void> decode(const V& n, DbtManifest& out) {
  // "nodes" is required (true); a missing "sources" leaves the map empty.
  return json::decode_struct(
      n, "struct DbtManifest",
      json::field_by("nodes", true, [&out](const auto& v) { return decode_last_wins(v, out.nodes); }),
      json::field_by("sources", false, [&out](const auto& v) { return decode_last_wins(v, out.sources); }));
}

json::Result<DbtManifest> read_manifest(std::string_view text) { return json::read_text<DbtManifest>(text); }

template <std::same_as<std::string> S>
json::Result<DbtManifest> read_manifest(const S& text) {
  return json::read_text<DbtManifest>(text);
}
// Explicit instantiation, so other translation units can use the template whose body is defined
// only here.
template json::Result<DbtManifest> read_manifest<std::string>(const std::string&);

}  // namespace tarv::dbt
