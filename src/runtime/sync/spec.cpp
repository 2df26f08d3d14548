/*
 * Resolves an asset's sync from its first drift handler only. With no handler it fails with
 * SpecNotDefined, naming the asset.
 */
#include "runtime/sync/spec.hpp"

namespace tarv::sync {

Expected<kind::SyncSpec, SyncError> resolve_sync_spec(const compile::CompiledAsset& asset) {
  if (asset.spec.on_drift.empty()) return fail(SyncError(SyncError::Code::SpecNotDefined, asset.metadata.name));
  return asset.spec.on_drift.front().sync;
}

}  // namespace tarv::sync
