#include "runtime/dbt/manifest.hpp"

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
  if (!n.is_object()) return json::wrong_type(n, "a map");
  out.clear();
  for (const auto& m : json::members_of(n)) {
    auto [at, added] = out.try_emplace(std::string(m.key));
    if (!added) at->second = T{};
    TARV_TRY(decode(m.value, at->second));
  }
  return {};
}

template <class V>
json::Result<void> decode_kwargs(const V& n, nlohmann::json& out) {
  if (!n.is_object()) return json::wrong_type(n, "a map");
  out = nlohmann::json::object();
  for (const auto& m : json::members_of(n)) out[std::string(m.key)] = TARV_TRY(json::to_generic(m.value));
  return {};
}

}  // namespace

// The readers take a parsed node or a value of the fast reader.
template <class V>
json::Result<void> decode(const V& n, DbtDependsOn& out) {
  return json::decode_struct(n, "struct DbtDependsOn", json::defaulted("nodes", out.nodes));
}

template <class V>
json::Result<void> decode(const V& n, DbtTestMetadata& out) {
  return json::decode_struct(
      n, "struct DbtTestMetadata", json::field("name", out.name),
      json::field_by("kwargs", false, [&out](const auto& v) { return decode_kwargs(v, out.kwargs); }));
}

template <class V>
json::Result<void> decode(const V& n, DbtNode& out) {
  return json::decode_struct(n, "struct DbtNode", json::field("unique_id", out.unique_id),
                             json::field("resource_type", out.resource_type), json::field("name", out.name),
                             json::field("package_name", out.package_name), json::defaulted("tags", out.tags),
                             json::defaulted("depends_on", out.depends_on),
                             json::field("test_metadata", out.test_metadata),
                             json::field("database", out.database), json::field("schema", out.schema),
                             json::field("alias", out.alias));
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
template json::Result<DbtManifest> read_manifest<std::string>(const std::string&);

}  // namespace tarv::dbt
