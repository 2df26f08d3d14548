/*
 * Records, for each Asset document in a compile's resource list, its name, a text saying where it
 * came from and every (kind, name) reference it holds. The constructor works out the place from
 * the document's index: read from a file, generated from an Origin, or generated from the export
 * section. name_in uses these records to add, to an unresolved-reference error, which documents of
 * that asset hold the missing reference.
 */
#include "runtime/compile/referrers.hpp"

#include <algorithm>
#include <variant>

#include "runtime/kind/name_rule.hpp"
#include "runtime/util/outside_text.hpp"

namespace tarv::compile {

namespace {

// The (kind text, name) pairs of every resource an Asset document names.
std::vector<std::pair<std::string, std::string>> references_of(const kind::AssetSpec& spec) {
  std::vector<std::pair<std::string, std::string>> out;
  // The Asset, Conditions and Sync kind texts match those resolve_asset passes to unresolved_ref,
  // so name_in can find the same pair here.
  for (const auto& upstream : spec.upstreams) out.emplace_back("Asset", upstream);
  for (const auto& entry : spec.on_drift) {
    out.emplace_back("Conditions", entry.conditions);
    out.emplace_back("Sync", entry.sync);
  }
  if (spec.connection) out.emplace_back("Connection", *spec.connection);
  return out;
}

// The Origin an asset generated from dbt comes from: its name is the
// Origin's name, a full stop and the model's. The longest such Origin name
// wins; an empty text when none fits.
std::string origin_place(const std::string& asset,
                         const std::vector<std::pair<std::string, std::string>>& origins) {
  const std::pair<std::string, std::string>* best = nullptr;
  for (const auto& origin : origins) {
    const std::string& name = origin.first;
    // Example: Origins "a" and "a.b" both fit asset "a.b.c", and "a.b" wins as the longer name.
    if (asset.size() > name.size() && asset.compare(0, name.size(), name) == 0 && asset[name.size()] == '.' &&
        (!best || name.size() > best->first.size()))
      best = &origin;
  }
  if (!best) return ", generated from a dbt Origin";
  return ", generated from Origin " + kind::quoted_name(best->first) + " in " + best->second;
}

}  // namespace

Referrers::Referrers(const std::vector<kind::TarvKind>& resources, const std::vector<std::filesystem::path>& files,
                     std::size_t origin_end) {
  std::vector<std::pair<std::string, std::string>> origins;  // (name, file)
  for (std::size_t i = 0; i < files.size() && i < resources.size(); ++i) {
    if (const auto* origin = std::get_if<kind::OriginResource>(&resources[i]))
      origins.emplace_back(origin->metadata.name, util::shown_path(files[i]));
  }
  for (std::size_t i = 0; i < resources.size(); ++i) {
    const auto* asset = std::get_if<kind::AssetResource>(&resources[i]);
    if (!asset) continue;
    std::string place;
    if (i < files.size()) {
      place = " in " + util::shown_path(files[i]);
    } else if (i < origin_end) {
      place = origin_place(asset->metadata.name, origins);
    } else {
      place = ", generated from the export section of tarv.yaml";
    }
    documents_.push_back(Document{asset->metadata.name, std::move(place), references_of(asset->spec)});
  }
}

CompileError Referrers::name_in(CompileError error, const std::string& asset) const {
  if (error.code != CompileError::Code::UnresolvedRef) return error;
  const std::pair<std::string, std::string> missing(error.kind, error.name);
  std::vector<const Document*> holding;
  std::vector<const Document*> all;
  for (const auto& document : documents_) {
    if (document.asset != asset) continue;
    all.push_back(&document);
    if (std::find(document.references.begin(), document.references.end(), missing) != document.references.end())
      holding.push_back(&document);
  }
  // When no document of the asset holds the reference, every one of its documents is named, so the
  // message still says where the asset lives.
  const auto& named = holding.empty() ? all : holding;
  std::string by = "Asset " + kind::quoted_name(asset);
  // The places are joined with " and". Example: documents in a.yaml and b.yaml give "... in a.yaml
  // and in b.yaml".
  for (std::size_t i = 0; i < named.size(); ++i) by += (i == 0 ? "" : " and") + named[i]->place;
  return std::move(error).referred_to_by(std::move(by));
}

}  // namespace tarv::compile
