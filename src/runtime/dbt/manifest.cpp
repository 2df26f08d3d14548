#include "runtime/dbt/manifest.hpp"

#include <utility>

#include "runtime/platform/json/decode.hpp"
#include "runtime/platform/json/node.hpp"
#include "runtime/platform/json/strict.hpp"

namespace tarv::dbt {

namespace json = platform::json;

namespace {

// A key that may be missing (leaving `target` at its default) but, when
// present, must read as the target's type: null is refused.
template <class T>
json::Field defaulted(std::string_view name, T& target) {
  return json::Field{name, false, [&target](const json::Node& n) { return decode(n, target); }};
}

// An object read as a map whose repeated keys keep the value read last.
template <class T>
json::Result<void> decode_last_wins(const json::Node& n, std::map<std::string, T>& out) {
  if (!n.is_object()) return fail(json::invalid_type(n, "a map"));
  out.clear();
  for (const auto& m : n.members) {
    T value{};
    TARV_TRY(decode(m.value, value));
    out.insert_or_assign(m.key, std::move(value));
  }
  return {};
}

json::Result<void> decode_kwargs(const json::Node& n, nlohmann::json& out) {
  if (!n.is_object()) return fail(json::invalid_type(n, "a map"));
  out = nlohmann::json::object();
  for (const auto& m : n.members) out[m.key] = TARV_TRY(json::to_generic(m.value));
  return {};
}

}  // namespace

json::Result<void> decode(const json::Node& n, DbtDependsOn& out) {
  return json::decode_struct(n, "struct DbtDependsOn", {defaulted("nodes", out.nodes)});
}

json::Result<void> decode(const json::Node& n, DbtTestMetadata& out) {
  return json::decode_struct(
      n, "struct DbtTestMetadata",
      {json::field("name", out.name),
       json::Field{"kwargs", false, [&out](const json::Node& v) { return decode_kwargs(v, out.kwargs); }}});
}

json::Result<void> decode(const json::Node& n, DbtNode& out) {
  return json::decode_struct(n, "struct DbtNode",
                             {json::field("unique_id", out.unique_id),
                              json::field("resource_type", out.resource_type),
                              json::field("name", out.name),
                              json::field("package_name", out.package_name),
                              defaulted("tags", out.tags),
                              defaulted("depends_on", out.depends_on),
                              json::field("test_metadata", out.test_metadata),
                              json::field("database", out.database),
                              json::field("schema", out.schema),
                              json::field("alias", out.alias)});
}

json::Result<void> decode(const json::Node& n, DbtSource& out) {
  return json::decode_struct(n, "struct DbtSource",
                             {json::field("unique_id", out.unique_id),
                              json::field("name", out.name),
                              json::field("source_name", out.source_name),
                              defaulted("tags", out.tags),
                              json::field("database", out.database),
                              json::field("schema", out.schema),
                              json::field("identifier", out.identifier)});
}

json::Result<void> decode(const json::Node& n, DbtManifest& out) {
  return json::decode_struct(
      n, "struct DbtManifest",
      {json::Field{"nodes", true, [&out](const json::Node& v) { return decode_last_wins(v, out.nodes); }},
       json::Field{"sources", false,
                   [&out](const json::Node& v) { return decode_last_wins(v, out.sources); }}});
}

json::Result<DbtManifest> read_manifest(std::string_view text) { return json::read_text<DbtManifest>(text); }

}  // namespace tarv::dbt
