/*
 * Emits compile warnings through log::warn and never fails. It warns for a sync whose run, pre or
 * post step the dbt detector flags. It also warns for an asset that has no drift handlers, or that
 * has handlers but nothing that could trigger a new evaluation.
 */
#include "runtime/compile/warnings.hpp"

#include <optional>

#include "runtime/dbt/multi_asset.hpp"
#include "runtime/trace/event.hpp"

namespace tarv::compile {

void warn_multi_asset_sync(const std::string& name, const kind::SyncSpec& sync) {
  // The run step is checked first, then pre and post only while nothing is found, so the single
  // message names the first match.
  std::optional<std::string> found = dbt::detect_multi_asset_step(sync.run.args);
  if (!found && sync.pre) found = dbt::detect_multi_asset_step(sync.pre->args);
  if (!found && sync.post) found = dbt::detect_multi_asset_step(sync.post->args);
  if (!found) return;
  log::warn(kCompileTarget,
            "Sync '" + name + "' " + *found + ": this conflicts with Tarv's per-Asset reconciliation loop",
            {{"sync", name}});
}

namespace {

// A Freshness condition always has an interval; the others when they set one.
bool has_trigger(const ResolvedAsset& asset) {
  for (const auto& handler : asset.resolved) {
    for (const auto& condition : handler.conditions) {
      // One condition with an interval is enough, and the scan stops there.
      if (condition.interval()) return true;
    }
  }
  return false;
}

}  // namespace

void warn_asset_readiness(const std::vector<ResolvedAsset>& assets) {
  for (const auto& asset : assets) {
    if (asset.resolved.empty()) {
      log::warn(kCompileTarget,
                "Asset '" + asset.name + "' has no onDrift entries: it will always be considered Ready",
                {{"asset", asset.name}});
    } else if (asset.spec.upstreams.empty() && !has_trigger(asset)) {
      // Reached only when handlers exist, there are no upstreams, and no condition sets an
      // interval.
      log::warn(kCompileTarget,
                "Asset '" + asset.name +
                    "' has no evaluation triggers (no interval, no upstreams): after initial evaluation in "
                    "serve, its state will not change",
                {{"asset", asset.name}});
    }
  }
}

}  // namespace tarv::compile
