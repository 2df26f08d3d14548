// Reading a compiled target directory back: its dependency graph, the
// names of the compiled assets to work on (every file "assets/*.yaml", or
// the assets the selectors pick from the graph) and their texts.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

Expected<DependencyGraph, CompileError> load_graph(const std::filesystem::path& target_dir);

// Reads "graph.json" first in every case. Without selectors: the stems of
// the "*.yaml" entries of "assets" in ascending byte order; with selectors:
// the selection over the graph, in its order.
Expected<std::vector<std::string>, CompileError> resolve_compiled_asset_names(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors);

// (name, whole text of "assets/{name}.yaml") for every resolved name.
Expected<std::vector<std::pair<std::string, std::string>>, CompileError> load_compiled_assets(
    const std::filesystem::path& target_dir, const std::vector<std::string>& selectors);

}  // namespace tarv::compile
