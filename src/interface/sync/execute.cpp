/*
 * Runs the sync of one asset from the text of its compiled file, then may log it and evaluate the
 * asset again. sync_from_compiled checks its inputs in a fixed order (compiled text, sync type,
 * sync spec, stage list) before anything runs, so bad input fails with no side effects. A dry run
 * returns right after these checks. link_follow_up_evaluation opens a log store of its own to link
 * the later evaluation, because the sync's store is closed by then.
 */
#include "interface/sync/execute.hpp"

#include <utility>
#include <vector>

#include "interface/evaluate.hpp"
#include "interface/sync/guard.hpp"
#include "interface/sync/serialize.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/log/store.hpp"
#include "runtime/sync/execute.hpp"
#include "runtime/sync/plan.hpp"
#include "runtime/sync/spec.hpp"

namespace tarv::interface::sync {

namespace fs = std::filesystem;
using tarv::sync::Stage;
using tarv::sync::SyncError;

namespace {

// Links the sync to the evaluation made after it. Every failure is
// ignored: the sync's result stands.
void link_follow_up_evaluation(const std::string& evaluation_id, const std::string& execution_id,
                               const fs::path& log_db_path, const fs::path& logs_dir) {
  // This is a new store: the one sync_from_compiled used was reset before the evaluation ran. Open
  // and write failures are both dropped.
  auto store = log::LogStore::open(log_db_path, logs_dir);
  if (!store) return;
  (void)store->write_sync_evaluation(execution_id, evaluation_id);
}

}  // namespace

async::Task<Expected<SyncOutcome, SyncError>> sync_from_compiled(std::string compiled_yaml, SyncOptions options) {
  auto asset = compile::read_compiled_asset(compiled_yaml);
  if (!asset) co_return fail(SyncError(SyncError::Code::ParseCompiledAsset, asset.error().display()));
  if (options.sync_type != tarv::sync::kSyncType) {
    co_return fail(SyncError(SyncError::Code::InvalidSyncType, options.sync_type));
  }
  auto spec = tarv::sync::resolve_sync_spec(*asset);
  if (!spec) co_return fail(std::move(spec).error());
  // An empty optional means every stage. The list is parsed only when given, and a parse error
  // ends the call before the guard or any stage runs.
  std::optional<std::vector<Stage>> filter;
  if (options.stage_list) {
    auto parsed = tarv::sync::parse_stage_list(*options.stage_list);
    if (!parsed) co_return fail(std::move(parsed).error());
    filter = std::move(parsed).value();
  }
  const std::string name = asset->metadata.name;

  // A dry run skips the guard, the log store and the evaluation.
  if (options.dry_run) co_return SyncOutcome(tarv::sync::dry_run_sync(name, *spec, filter));

  if (!options.force) {
    auto guarded = co_await running_job_guard(*asset);
    if (!guarded) co_return fail(std::move(guarded).error());
  }

  // Both paths are needed. With only one, no store is opened and nothing is logged, but the sync
  // still runs.
  const bool logging = options.log_db_path && options.logs_dir;
  std::optional<log::LogStore> store;
  if (logging) {
    auto opened = log::LogStore::open(*options.log_db_path, *options.logs_dir);
    // The store is opened before the stages run, so a store that cannot open fails the call
    // without syncing.
    if (!opened) co_return fail(SyncError(std::move(opened).error()));
    store.emplace(std::move(opened).value());
  }

  auto ran = co_await tarv::sync::execute_sync_core(name, std::move(spec).value(), filter);
  if (!ran) co_return fail(std::move(ran).error());
  auto result = std::move(ran).value();

  if (store) {
    // A failed log write makes the call an error even though the stages have already run. The
    // result of the evaluation-link write is discarded.
    if (auto written = store->write_sync_log(result); !written) co_return fail(SyncError(std::move(written).error()));
    if (options.evaluation_id) (void)store->write_sync_evaluation(result.execution_id, *options.evaluation_id);
    // The store is closed before the evaluation, so the link to that evaluation needs a fresh
    // store.
    store.reset();
  }

  // The asset is evaluated again only after a run with no stage list. A failed evaluation is
  // ignored and the sync result is still returned. compiled_yaml is moved here because nothing
  // uses it afterwards.
  if (!options.stage_list) {
    auto evaluated = co_await evaluate::evaluate_from_compiled(std::move(compiled_yaml), options.cache_dir,
                                                               options.log_db_path, options.logs_dir);
    if (evaluated && logging && evaluated->evaluation_id) {
      link_follow_up_evaluation(*evaluated->evaluation_id, result.execution_id, *options.log_db_path,
                                *options.logs_dir);
    }
  }

  co_return SyncOutcome(std::move(result));
}

}  // namespace tarv::interface::sync
