// The warnings of a compile: syncs that update several models at once and
// assets whose state can never change. They never fail the compile.
#pragma once

#include <string>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/kind/sync.hpp"

namespace tarv::compile {

inline constexpr const char* kCompileTarget = "tarv_core::runtime::compile";

// At most one warning: the first multi-model step found among run, pre
// and post (in that order).
void warn_multi_asset_sync(const std::string& name, const kind::SyncSpec& sync);

// For each asset in order: no drift handlers at all, or handlers but no
// upstreams and no condition that triggers an evaluation.
void warn_asset_readiness(const std::vector<ResolvedAsset>& assets);

}  // namespace tarv::compile
