// Asset names whose state would live in one file. Every per-asset store
// keys its entries by the asset name in a directory of its own ("{}.json"
// for readiness, suspensions and the evaluation cache, "{}.lock" for
// locks, a directory "{}" for stage output), so distinct names get
// distinct entries there, except in "cache/evaluate": the evaluation cache
// file of asset x is "x.json", and the condition cache of asset "x.json"
// is the directory of that same name.
#pragma once

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/asset.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// CompileError::SharedStateFile for the first asset, in list order, whose
// name followed by ".json" is the name of another asset; it names both and
// the file they would share, relative to the state directory.
Expected<void, CompileError> check_state_files(const std::vector<std::pair<std::string, kind::AssetSpec>>& assets,
                                               const std::unordered_set<std::string>& asset_names);

}  // namespace tarv::compile
