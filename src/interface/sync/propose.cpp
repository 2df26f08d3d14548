/*
 * Builds sync proposals. For each selected compiled asset, it evaluates the asset, works out which
 * stages a dry run of its sync would run, and keeps the compiled text so the proposal can be
 * executed later. propose_sync_all drives the loop, and proposal_evaluation copies an evaluation
 * result into the proposal's own type. The two to_json overloads write evaluation, evaluationId
 * and stages only when they are set, and always leave the compiled text out.
 */
#include "interface/sync/propose.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "interface/evaluate.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/sync/plan.hpp"
#include "runtime/sync/spec.hpp"

namespace tarv::interface::sync {

namespace fs = std::filesystem;
using tarv::sync::Stage;
using tarv::sync::SyncError;

namespace {

// The evaluation's result as its proposal carries it.
SyncProposalEvaluation proposal_evaluation(const tarv::evaluate::AssetEvalResult& result) {
  SyncProposalEvaluation out;
  out.ready = result.ready;
  out.conditions.reserve(result.conditions.size());
  // Each condition becomes a JSON value right away, so the proposal keeps no reference to the
  // evaluation result.
  for (const auto& condition : result.conditions) out.conditions.emplace_back(tarv::evaluate::to_json(condition));
  out.evaluation_id = result.evaluation_id;
  return out;
}

}  // namespace

nlohmann::json to_json(const SyncProposalEvaluation& evaluation) {
  nlohmann::json out = nlohmann::json::object();
  out["ready"] = evaluation.ready;
  // conditions is always written, as an empty array when there are none.
  out["conditions"] = nlohmann::json(evaluation.conditions);
  if (evaluation.evaluation_id) out["evaluationId"] = *evaluation.evaluation_id;
  return out;
}

nlohmann::json to_json(const SyncProposal& proposal) {
  nlohmann::json out = nlohmann::json::object();
  out["asset"] = proposal.asset;
  // The key is written from the constant, not from a stored field, because only that sync type
  // gets past propose_sync_all.
  out["syncType"] = tarv::sync::kSyncType;
  if (proposal.evaluation) out["evaluation"] = to_json(*proposal.evaluation);
  if (proposal.stages) {
    nlohmann::json stages = nlohmann::json::array();
    for (const auto& stage : *proposal.stages) stages.push_back(nlohmann::json(tarv::sync::to_json(stage)));
    out["stages"] = std::move(stages);
  }
  return out;
}

async::Task<Expected<std::vector<SyncProposal>, SyncError>> propose_sync_all(
    fs::path target_dir, std::vector<std::string> selectors, std::string sync_type,
    std::optional<std::string> stage_list, std::optional<fs::path> cache_dir, std::optional<fs::path> log_db_path,
    std::optional<fs::path> logs_dir) {
  auto loaded = compile::load_compiled_assets(target_dir, selectors);
  if (!loaded) co_return fail(SyncError(std::move(loaded).error()));
  // The assets are loaded first, so a load failure is reported even when the sync type is also
  // wrong.
  if (sync_type != tarv::sync::kSyncType) co_return fail(SyncError(SyncError::Code::InvalidSyncType, sync_type));

  std::vector<SyncProposal> proposals;
  proposals.reserve(loaded->size());
  for (auto& item : *loaded) {
    const std::string& name = item.first;
    std::string& yaml = item.second;
    SyncProposal proposal;
    proposal.asset = name;

    // Assets are awaited one at a time. A failed evaluation just leaves the proposal without an
    // evaluation. yaml is passed, not moved, because it is parsed and kept below.
    auto evaluated = co_await evaluate::evaluate_from_compiled(yaml, cache_dir, log_db_path, logs_dir);
    if (evaluated) proposal.evaluation = proposal_evaluation(*evaluated);

    auto asset = compile::read_compiled_asset(yaml);
    // A single unreadable asset ends the whole call and drops the proposals built so far.
    if (!asset) co_return fail(SyncError(SyncError::Code::ParseCompiledAsset, asset.error().display()));

    // An asset whose sync spec does not resolve gets no stages rather than an error.
    if (auto spec = tarv::sync::resolve_sync_spec(*asset)) {
      std::optional<std::vector<Stage>> filter;
      if (stage_list) {
        // The list is parsed again for each asset with a spec. A bad list fails at the first such
        // asset, and never fails if no asset has a spec.
        auto parsed = tarv::sync::parse_stage_list(*stage_list);
        if (!parsed) co_return fail(std::move(parsed).error());
        filter = std::move(parsed).value();
      }
      proposal.stages = tarv::sync::dry_run_sync(name, *spec, filter).stages;
    }

    // The text is moved last because yaml refers into loaded, which nothing reads afterwards.
    proposal.compiled_yaml = std::move(yaml);
    proposals.push_back(std::move(proposal));
  }
  co_return proposals;
}

}  // namespace tarv::interface::sync
