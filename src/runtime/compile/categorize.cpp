/*
 * Sorts resources by kind: one Categorizer visits each variant in list order and stores each spec
 * into CategorizedResources. It records (kind, name) pairs in RegisteredNames to catch repeats.
 * The first error ends the walk and is returned as it is, and Origins add nothing.
 */
#include "runtime/compile/categorize.hpp"

#include <functional>
#include <type_traits>
#include <variant>

namespace tarv::compile {

std::size_t RegisteredNames::Hash::operator()(const std::pair<std::string, std::string>& key) const {
  std::size_t h = std::hash<std::string>{}(key.first);
  // Mixes the second string's hash with shifted copies of the first, so swapping the two strings
  // of a pair usually gives a different hash.
  return h ^ (std::hash<std::string>{}(key.second) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

bool RegisteredNames::insert(std::string_view kind, const std::string& name) {
  return names_.emplace(std::string(kind), name).second;
}

Expected<void, CompileError> categorize(RegisteredNames& registered, std::string_view kind,
                                        const std::string& name) {
  // `insert` returning false means the pair was seen before; the error carries this kind text and
  // name.
  if (!registered.insert(kind, name)) return fail(CompileError::duplicate(std::string(kind), name));
  return {};
}

namespace {

struct Categorizer {
  CategorizedResources out;
  RegisteredNames registered;

  Expected<void, CompileError> add(kind::ConnectionResource r) {
    TARV_TRY(categorize(registered, "Connection", r.metadata.name));
    // Registration has already rejected a repeated name, so this always adds a new entry.
    out.connections.insert_or_assign(std::move(r.metadata.name), std::move(r.spec));
    return {};
  }
  Expected<void, CompileError> add(kind::ConditionsResource r) {
    TARV_TRY(categorize(registered, "Conditions", r.metadata.name));
    out.conditions.insert_or_assign(std::move(r.metadata.name), std::move(r.spec.conditions));
    return {};
  }
  Expected<void, CompileError> add(kind::SyncResource r) {
    TARV_TRY(categorize(registered, "Sync", r.metadata.name));
    out.syncs.insert_or_assign(std::move(r.metadata.name), std::move(r.spec));
    return {};
  }
  Expected<void, CompileError> add(kind::OriginResource) { return {}; }
  Expected<void, CompileError> add(kind::AssetResource r) {
    auto found = out.asset_index.find(r.metadata.name);
    if (found == out.asset_index.end()) {
      // The index is taken before the push, so it is the new element's position: with two assets
      // stored, the third gets index 2.
      out.asset_index.emplace(r.metadata.name, out.assets.size());
      out.assets.emplace_back(std::move(r.metadata.name), std::move(r.spec));
      return {};
    }
    // The first Asset of a name is never registered: the second is merged,
    // the third is the duplicate.
    TARV_TRY(categorize(registered, "Asset", r.metadata.name));
    auto& earlier = out.assets[found->second].second;
    earlier.on_drift = kind::merge_on_drift_entries(std::move(earlier.on_drift), std::move(r.spec.on_drift));
    return {};
  }
};

}  // namespace

Expected<CategorizedResources, CompileError> categorize_resources(std::vector<kind::TarvKind> resources) {
  Categorizer c;
  for (auto& resource : resources) {
    // The visit picks the `add` overload for the resource's kind and moves the resource out of the
    // vector; a failure returns at once.
    TARV_TRY(std::visit([&](auto& r) { return c.add(std::move(r)); }, resource));
  }
  return std::move(c.out);
}

}  // namespace tarv::compile
