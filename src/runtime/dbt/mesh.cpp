/*
 * Checks that no two models build the same relation, then points the dependents of cross-Origin
 * sources at the model Asset that builds their relation. Each Origin's model nodes become Relation
 * records. These are pooled and indexed in a hash table keyed only on database, schema and
 * identifier. Any key with two models fails the call. Sources found in the table give a map from
 * placeholder Asset name to model Asset name. That map drops the placeholders and rewrites the
 * upstream lists of the other Assets.
 */
#include "runtime/dbt/mesh.hpp"

#include <algorithm>
#include <functional>
#include <unordered_map>
#include <variant>

#include "runtime/kind/name_rule.hpp"
#include "runtime/util/unicode.hpp"

namespace tarv::dbt {

namespace {

struct RelationHash {
  // Hashes only the three parts that operator== compares, so relations that differ only in origin
  // or asset_name still land in one bucket and compare equal.
  std::size_t operator()(const Relation& r) const {
    std::hash<std::string> h;
    std::size_t seed = h(r.database);
    seed ^= h(r.schema) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    seed ^= h(r.identifier) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    return seed;
  }
};

// Relation -> the models that build it, in collection order.
using ModelRelations = std::unordered_map<Relation, std::vector<const Relation*>, RelationHash>;

// Expects a non-empty list. The relation shown is the first model's. Origins are listed in
// collection order, and an Origin appears once per model it has on that relation.
std::string conflict_message(const std::vector<const Relation*>& models) {
  const Relation& r = *models.front();
  std::string origins;
  for (const Relation* m : models) {
    if (!origins.empty()) origins += ", ";
    origins += m->origin;
  }
  // The relation's parts come from the manifests as they are.
  return "Relation " + kind::shown_name(r.database) + "." + kind::shown_name(r.schema) + "." +
         kind::shown_name(r.identifier) + " is output by models in multiple Origins: " + origins;
}

void relink_upstreams(kind::AssetSpec& spec, const std::unordered_map<std::string, std::string>& links) {
  for (auto& upstream : spec.upstreams) {
    auto found = links.find(upstream);
    if (found != links.end()) upstream = found->second;
  }
}

}  // namespace

std::vector<Relation> build_model_relations(const std::string& origin, const DbtManifest& manifest) {
  std::vector<const DbtNode*> models;
  for (const auto& [key, node] : manifest.nodes)
    if (node.resource_type == "model" && node.database && node.schema) models.push_back(&node);
  // The stable sort keeps node map order among models of one name, so a given manifest always
  // yields the same order.
  std::stable_sort(models.begin(), models.end(), [](const DbtNode* a, const DbtNode* b) { return a->name < b->name; });
  std::vector<Relation> out;
  out.reserve(models.size());
  for (const DbtNode* node : models) {
    std::string name = versioned_model_name(*node);
    // Only the three relation parts are lower-cased, so lookups ignore case while asset_name keeps
    // the model name as written.
    out.push_back(Relation{util::to_lower(*node->database), util::to_lower(*node->schema),
                           util::to_lower(node->alias ? *node->alias : name), origin, origin + "." + name});
  }
  return out;
}

Expected<std::vector<kind::TarvKind>, compile::CompileError> link_sources_to_models(
    std::vector<kind::TarvKind> resources, const std::map<std::string, DbtManifest>& manifests) {
  std::vector<Relation> relations;
  for (const auto& [origin, manifest] : manifests) {
    auto more = build_model_relations(origin, manifest);
    relations.insert(relations.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  }
  ModelRelations table;
  table.reserve(relations.size());
  // The table holds pointers into relations, which is not resized afterwards, so they stay valid
  // for the rest of the call.
  for (const auto& r : relations) table[r].push_back(&r);
  // Scanning in collection order, not table order, makes the reported conflict the first relation
  // met.
  for (const auto& r : relations) {
    const auto& models = table.at(r);
    if (models.size() > 1)
      return fail(compile::CompileError::with_text(compile::CompileError::Code::OriginExpansion,
                                                   conflict_message(models)));
  }

  std::unordered_map<std::string, std::string> links;  // placeholder -> model asset
  Relation wanted;
  for (const auto& [origin, manifest] : manifests) {
    for (const auto& [key, source] : manifest.sources) {
      if (!source.database || !source.schema) continue;
      wanted.database = util::to_lower(*source.database);
      wanted.schema = util::to_lower(*source.schema);
      wanted.identifier = util::to_lower(source.identifier ? *source.identifier : source.name);
      auto found = table.find(wanted);
      if (found == table.end()) continue;
      // After the conflict check each relation has exactly one model, so front() is that model.
      const Relation& model = *found->second.front();
      // A source that reads a model of its own Origin keeps its placeholder.
      if (model.origin == origin) continue;
      links.insert_or_assign(origin + "." + source.source_name + "." + source.name, model.asset_name);
    }
  }
  if (links.empty()) return resources;

  std::vector<kind::TarvKind> out;
  out.reserve(resources.size());
  for (auto& resource : resources) {
    if (auto* asset = std::get_if<kind::AssetResource>(&resource)) {
      // The placeholder Asset is dropped; every other resource keeps its place.
      if (links.contains(asset->metadata.name)) continue;
      relink_upstreams(asset->spec, links);
    }
    out.push_back(std::move(resource));
  }
  return out;
}

}  // namespace tarv::dbt
