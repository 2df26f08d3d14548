/*
 * Picks which of a spec's steps run, always in pre, run, post order, and lists them with their
 * args for a dry run.
 */
#include "runtime/sync/plan.hpp"

#include <algorithm>

namespace tarv::sync {

const kind::SyncStep* step_of(const kind::SyncSpec& spec, Stage stage) {
  switch (stage) {
    // Pre and post are optional in the spec; run always exists, so only these two can give
    // nullptr.
    case Stage::Pre: return spec.pre ? &*spec.pre : nullptr;
    case Stage::Run: return &spec.run;
    case Stage::Post: return spec.post ? &*spec.post : nullptr;
  }
  return nullptr;
}

std::vector<Stage> resolve_stages(const kind::SyncSpec& spec, const std::optional<std::vector<Stage>>& filter) {
  std::vector<Stage> out;
  for (Stage s : {Stage::Pre, Stage::Run, Stage::Post}) {
    if (step_of(spec, s) == nullptr) continue;
    // Order and uniqueness come from this loop, not the filter: a filter of {Post, Pre, Pre} gives
    // Pre, Post.
    if (filter && std::find(filter->begin(), filter->end(), s) == filter->end()) continue;
    out.push_back(s);
  }
  return out;
}

DryRunSyncResult dry_run_sync(const std::string& asset_name, const kind::SyncSpec& spec,
                              const std::optional<std::vector<Stage>>& filter) {
  DryRunSyncResult result{asset_name, {}};
  for (Stage s : resolve_stages(spec, filter)) result.stages.push_back(DryRunStage{s, step_of(spec, s)->args});
  return result;
}

}  // namespace tarv::sync
