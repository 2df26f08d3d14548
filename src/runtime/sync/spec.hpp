// The sync of a compiled asset: the one of its first drift handler.
#pragma once

#include "runtime/compile/compiled.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/sync/error.hpp"

namespace tarv::sync {

// A copy of the first drift handler's sync; SpecNotDefined (with the
// asset's name) when the asset has no drift handler.
Expected<kind::SyncSpec, SyncError> resolve_sync_spec(const compile::CompiledAsset& asset);

}  // namespace tarv::sync
