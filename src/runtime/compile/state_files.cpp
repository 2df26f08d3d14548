/*
 * Fails on the first asset, in list order, whose name plus ".json" is another asset's name, and
 * returns at that first match.
 */
#include "runtime/compile/state_files.hpp"

#include "runtime/config/tarv_dir.hpp"

namespace tarv::compile {

Expected<void, CompileError> check_state_files(const std::vector<std::pair<std::string, kind::AssetSpec>>& assets,
                                               const std::unordered_set<std::string>& asset_names) {
  for (const auto& [name, spec] : assets) {
    std::string file = name + ".json";
    if (!asset_names.contains(file)) continue;
    // A TarvDir over an empty root gives the shared file's path relative to the state directory,
    // as the error reports it.
    const auto shared = config::TarvDir({}).evaluate_cache_dir() / file;
    return fail(CompileError::shared_state_file(name, std::move(file), shared.generic_string()));
  }
  return {};
}

}  // namespace tarv::compile
