// Which stages of a sync spec run, and what a dry run shows.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/kind/sync.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/sync/stage.hpp"

namespace tarv::sync {

// pre (when the spec has it), run, post (when the spec has it); with a
// filter only those the filter names, still in that order and once each.
std::vector<Stage> resolve_stages(const kind::SyncSpec& spec, const std::optional<std::vector<Stage>>& filter);

// The step of the spec for a stage; nullptr when the spec lacks it.
const kind::SyncStep* step_of(const kind::SyncSpec& spec, Stage stage);

// The stages that would run, each with its arguments (never its env).
DryRunSyncResult dry_run_sync(const std::string& asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& filter);

}  // namespace tarv::sync
