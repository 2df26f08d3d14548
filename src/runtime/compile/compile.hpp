// Compiling a resources directory into a target directory: one YAML file
// per asset under "assets", each standing alone (drift handlers, conditions,
// syncs and connection resolved), and the dependency graph "graph.json".
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/config/config.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

struct CompileOutput {
  std::vector<ResolvedAsset> assets;  // in asset order, as written
  DependencyGraph graph;
};

// Load, expand Origins, add the export resources (when `export_settings`
// is given), categorise and merge, warn about multi-model syncs, resolve
// every asset, warn about assets that never change, build the graph and
// refuse cycles, map dbt Cloud jobs, then write. Asset names whose state
// would share a file (check_state_files) are refused after categorising.
// The first failure ends the call; nothing is written into `target_dir`
// before the writing step. Compiles of one target run one at a time
// (lock_target), from the first read of the resources when the target
// exists already, else from its making.
Expected<CompileOutput, CompileError> compile(const std::filesystem::path& resources_dir,
                                              const std::filesystem::path& target_dir,
                                              const std::optional<config::ExportConfig>& export_settings);

// The writing step alone: every name checked, "assets" made with its
// parents, the target's lock taken (lock_target), the leftovers of a
// killed compile removed, then one file per asset and "graph.json" last,
// each written by put_target_file(). The asset files are written on a
// few threads: a failure leaves those before the first failed one (in
// asset order) new, the others old or new, each whole, and "graph.json"
// as it was.
Expected<void, CompileError> write_target(const std::filesystem::path& target_dir,
                                          const std::vector<ResolvedAsset>& assets,
                                          const DependencyGraph& graph);

}  // namespace tarv::compile
