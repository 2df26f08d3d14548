/*
 * Lists a compiled target directory. The kind filter is checked and lower-cased first, then every
 * compiled asset is loaded and parsed, and each requested section is filled from the parsed
 * assets. Assets keep the loader's order. Connections, Conditions and Syncs are deduplicated and
 * sorted by name through std::set and std::map. LsOutput::to_json writes the four sections in a
 * fixed order.
 */
#include "interface/ls.hpp"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/util/unicode.hpp"

namespace tarv::interface::ls {

namespace {

// The only accepted filter words, compared after lower-casing.
constexpr const char* kKindWords[] = {"asset", "connection", "conditions", "sync"};

}  // namespace

std::string LsError::display() const {
  // A Compile error shows its own message, and every other code is shown as a parse failure.
  if (code == Code::Compile) return compile.display();
  return "failed to parse compiled asset: " + message;
}

platform::json::Ordered LsOutput::to_json() const {
  using platform::json::Ordered;
  Ordered out = Ordered::object();
  Ordered assets_json = Ordered::array();
  for (const auto& a : assets) {
    Ordered entry = Ordered::object();
    entry["name"] = a.name;
    // Empty tags and upstreams are left out, but onDrift is always written, as [] when there are
    // no handlers.
    if (!a.tags.empty()) entry["tags"] = a.tags;
    if (!a.upstreams.empty()) entry["upstreams"] = a.upstreams;
    entry["autoSync"] = a.auto_sync;
    Ordered drift = Ordered::array();
    for (const auto& d : a.on_drift) {
      Ordered handler = Ordered::object();
      handler["conditions"] = d.conditions;
      handler["sync"] = d.sync;
      drift.push_back(std::move(handler));
    }
    entry["onDrift"] = std::move(drift);
    assets_json.push_back(std::move(entry));
  }
  out["assets"] = std::move(assets_json);
  Ordered connections_json = Ordered::array();
  for (const auto& c : connections) connections_json.push_back(Ordered{{"name", c.name}});
  out["connections"] = std::move(connections_json);
  Ordered conditions_json = Ordered::array();
  for (const auto& c : conditions) {
    Ordered entry = Ordered::object();
    entry["name"] = c.name;
    entry["conditionNames"] = c.condition_names;
    conditions_json.push_back(std::move(entry));
  }
  out["conditions"] = std::move(conditions_json);
  Ordered syncs_json = Ordered::array();
  for (const auto& s : syncs) syncs_json.push_back(Ordered{{"name", s.name}});
  out["syncs"] = std::move(syncs_json);
  return out;
}

Expected<LsOutput, LsError> ls(const std::string& target_dir, const std::vector<std::string>& kinds) {
  std::set<std::string> wanted;
  for (const auto& kind : kinds) {
    std::string lower = util::to_lower(kind);
    // An unknown word is reported as it was given, not lower-cased, and before any file is read.
    if (std::find(std::begin(kKindWords), std::end(kKindWords), lower) == std::end(kKindWords))
      return fail(LsError{LsError::Code::Compile,
                          compile::CompileError::with_text(compile::CompileError::Code::InvalidKindFilter, kind),
                          {}});
    wanted.insert(std::move(lower));
  }
  // An empty filter selects every section, and repeated words collapse in the set.
  auto requested = [&](const char* word) { return wanted.empty() || wanted.count(word) > 0; };

  auto loaded = compile::load_compiled_assets(target_dir, {});
  // A loading failure is passed on unchanged as a Compile error.
  if (!loaded) return fail(LsError{LsError::Code::Compile, std::move(loaded.error()), {}});

  std::vector<std::pair<std::string, compile::CompiledAsset>> assets;
  assets.reserve(loaded->size());
  for (auto& [name, text] : *loaded) {
    auto asset = compile::read_compiled_asset(std::move(text));
    // The first asset that fails to parse ends the whole listing, and nothing partial is returned.
    if (!asset) return fail(LsError{LsError::Code::Parse, {}, asset.error().display()});
    assets.emplace_back(name, std::move(*asset));
  }

  LsOutput out;
  if (requested("asset")) {
    for (const auto& [name, asset] : assets) {
      LsAsset entry{name, asset.spec.tags, asset.spec.upstreams, asset.spec.auto_sync, {}};
      for (const auto& d : asset.spec.on_drift) entry.on_drift.push_back({d.conditions_ref, d.sync_ref_name});
      out.assets.push_back(std::move(entry));
    }
  }
  if (requested("connection")) {
    std::set<std::string> names;
    // Assets without a connection add nothing to this section.
    for (const auto& [name, asset] : assets)
      if (asset.connection) names.insert(asset.connection->name());
    for (const auto& n : names) out.connections.push_back({n});
  }
  if (requested("conditions")) {
    std::map<std::string, std::vector<std::string>> by_ref;
    for (const auto& [name, asset] : assets)
      for (const auto& d : asset.spec.on_drift) {
        std::vector<std::string> condition_names;
        for (const auto& c : d.conditions) condition_names.push_back(c.name());
        // When several handlers use the same conditions ref, the last one read in asset order
        // supplies the condition names.
        by_ref[d.conditions_ref] = std::move(condition_names);
      }
    // The map gives the refs in sorted order, one entry per distinct ref.
    for (auto& [ref, names] : by_ref) out.conditions.push_back({ref, std::move(names)});
  }
  if (requested("sync")) {
    std::set<std::string> names;
    for (const auto& [name, asset] : assets)
      for (const auto& d : asset.spec.on_drift) names.insert(d.sync_ref_name);
    for (const auto& n : names) out.syncs.push_back({n});
  }
  return out;
}

}  // namespace tarv::interface::ls
