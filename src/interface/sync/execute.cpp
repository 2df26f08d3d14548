#include "interface/sync/execute.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// Links the sync to the evaluation made after it, when that evaluation
// was logged. Every failure is ignored: the sync's result stands.
void link_follow_up_evaluation(const std::string& evaluation_json, const std::string& execution_id,
                               const fs::path& log_db_path, const fs::path& logs_dir) {
  auto value = nlohmann::json::parse(evaluation_json, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return;
  auto it = value.find("evaluationId");
  if (it == value.end() || !it->is_string()) return;
  auto store = log::LogStore::open(log_db_path, logs_dir);
  if (!store) return;
  (void)store->write_sync_evaluation(execution_id, it->get<std::string>());
}

}  // namespace

async::Task<Expected<std::string, SyncError>> sync_from_compiled(
    std::string compiled_yaml, std::string sync_type, std::optional<std::string> stage_list,
    std::optional<std::string> evaluation_id, bool dry_run, bool force, std::optional<fs::path> log_db_path,
    std::optional<fs::path> logs_dir, std::optional<fs::path> cache_dir) {
  auto asset = compile::read_compiled_asset(compiled_yaml);
  if (!asset) co_return fail(SyncError(SyncError::Code::ParseCompiledAsset, asset.error().display()));
  if (sync_type != tarv::sync::kSyncType) co_return fail(SyncError(SyncError::Code::InvalidSyncType, sync_type));
  auto spec = tarv::sync::resolve_sync_spec(*asset);
  if (!spec) co_return fail(std::move(spec).error());
  std::optional<std::vector<Stage>> filter;
  if (stage_list) {
    auto parsed = tarv::sync::parse_stage_list(*stage_list);
    if (!parsed) co_return fail(std::move(parsed).error());
    filter = std::move(parsed).value();
  }
  const std::string name = asset->metadata.name;

  if (dry_run) co_return serialize(tarv::sync::dry_run_sync(name, *spec, filter));

  if (!force) {
    auto guarded = co_await running_job_guard(*asset);
    if (!guarded) co_return fail(std::move(guarded).error());
  }

  const bool logging = log_db_path && logs_dir;
  std::optional<log::LogStore> store;
  if (logging) {
    auto opened = log::LogStore::open(*log_db_path, *logs_dir);
    if (!opened) co_return fail(SyncError(std::move(opened).error()));
    store.emplace(std::move(opened).value());
  }

  auto ran = co_await tarv::sync::execute_sync_core(name, std::move(spec).value(), filter);
  if (!ran) co_return fail(std::move(ran).error());
  auto result = std::move(ran).value();

  if (store) {
    if (auto written = store->write_sync_log(result); !written) co_return fail(SyncError(std::move(written).error()));
    if (evaluation_id) (void)store->write_sync_evaluation(result.execution_id, *evaluation_id);
    store.reset();
  }

  if (!stage_list) {
    auto evaluated = co_await evaluate::evaluate_from_compiled(compiled_yaml, cache_dir, log_db_path, logs_dir);
    if (evaluated && logging) link_follow_up_evaluation(*evaluated, result.execution_id, *log_db_path, *logs_dir);
  }

  co_return serialize(result);
}

}  // namespace tarv::interface::sync
