// Resolving one asset: every name it holds (upstreams, Conditions, Sync,
// Connection) looked up and replaced by what it names, with the templates
// of command arguments filled in.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/kind/asset.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/kind/connection/resolved.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

using ConditionsMap = std::map<std::string, std::vector<kind::DesiredCondition>>;
using SyncMap = std::map<std::string, kind::SyncSpec>;
using AssetNames = std::unordered_set<std::string>;
using TemplateValues = std::unordered_map<std::string, std::string>;

// Checks, in order: every upstream, then each handler's Conditions and
// Sync, then condition names across handlers, then the connection.
Expected<ResolvedAsset, CompileError> resolve_asset(std::string name, kind::AssetSpec spec,
                                                    const AssetNames& asset_names,
                                                    const kind::connection::ConnectionMap& connections,
                                                    const ConditionsMap& conditions,
                                                    const SyncMap& syncs);

// Replaces "{{ asset.name }}", then "{{ asset.modelName }}", then each
// "{{ sync.KEY }}" of `with`, each pass over the result of the one before.
std::string expand_template_string(const std::string& text, const std::string& asset_name,
                                   const std::string& model_name, const TemplateValues& with);

// A Command condition's `run` elements expanded; other conditions copied.
kind::DesiredCondition expand_condition_templates(const kind::DesiredCondition& condition,
                                                  const std::string& asset_name,
                                                  const std::string& model_name,
                                                  const TemplateValues& with);

}  // namespace tarv::compile
