// Sync proposals: for each selected asset, how it evaluates now and which
// stages its sync would run, without running anything (but each
// evaluation writes the asset's evaluation-cache file).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async/awaitable.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::sync {

struct SyncProposalEvaluation {
  bool ready = false;
  std::vector<nlohmann::json> conditions;  // condition results as generic values (keys in byte order)
  std::optional<std::string> evaluation_id;
  bool operator==(const SyncProposalEvaluation&) const = default;
};

struct SyncProposal {
  std::string asset;
  std::optional<SyncProposalEvaluation> evaluation;  // none when the evaluation failed
  std::optional<std::vector<tarv::sync::DryRunStage>> stages;  // none without a drift handler
  std::string compiled_yaml;  // the asset file's text; not part of to_json
  bool operator==(const SyncProposal&) const = default;
};

// {"conditions", "evaluationId" (when present), "ready"}.
nlohmann::json to_json(const SyncProposalEvaluation& evaluation);
// {"asset", "evaluation" (when present), "stages" (when present),
// "syncType"}: keys in byte order; the compiled YAML is left out.
nlohmann::json to_json(const SyncProposal& proposal);

// One proposal per selected asset, in selection order, each asset
// evaluated in turn (never two at once). A load failure is reported
// before a wrong sync type; an unreadable compiled asset or a bad stage
// list (parsed at each asset that has a sync) ends the call.
async::Task<Expected<std::vector<SyncProposal>, tarv::sync::SyncError>> propose_sync_all(
    std::filesystem::path target_dir, std::vector<std::string> selectors, std::string sync_type,
    std::optional<std::string> stage_list, std::optional<std::filesystem::path> cache_dir,
    std::optional<std::filesystem::path> log_db_path, std::optional<std::filesystem::path> logs_dir);

}  // namespace tarv::interface::sync
