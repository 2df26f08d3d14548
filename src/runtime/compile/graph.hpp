// The dependency graph of a compile: one node per asset, one edge from
// each upstream to the asset that lists it, and the check for cycles.
#pragma once

#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// Nodes sorted by name, edges by (from, to), both in byte order; an
// upstream listed twice gives two equal edges.
DependencyGraph build_graph(const std::vector<ResolvedAsset>& assets);

// Kahn's method over the graph's distinct names: CompileError::Cycle
// naming an asset left with unprocessed upstreams.
Expected<void, CompileError> check_cycles(const DependencyGraph& graph);

}  // namespace tarv::compile
