#include "runtime/serve/evaluate_task.hpp"

#include <chrono>
#include <cstdint>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/off_loop.hpp"
#include "runtime/serve/task_slots.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_condition_cache.hpp"
#include "runtime/warehouse/connect.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::serve {

namespace {

using evaluate::AssetEvalResult;
using evaluate::EvaluateError;

constexpr const char* kEvaluateLogTarget = "tarv_core::runtime::serve::evaluate";

// Every condition of every drift handler, in evaluation order.
std::vector<kind::DesiredCondition> all_conditions(const compile::CompiledAsset& asset) {
  std::vector<kind::DesiredCondition> out;
  for (const auto& entry : asset.spec.on_drift) out.insert(out.end(), entry.conditions.begin(), entry.conditions.end());
  return out;
}

// The condition's own time-to-live, else the asset's.
std::optional<duration::Duration> ttl_of(const kind::DesiredCondition& condition, const compile::CompiledAsset& asset) {
  if (auto own = condition.evaluate_cache_ttl()) return own;
  return asset.spec.evaluate_cache_ttl;
}

// Whether an entry cached at `cached_at` may be reused at `now`.
bool young_enough(const std::string& cached_at, platform::time::TimePoint now, const duration::Duration& ttl) {
  auto instant = platform::time::parse_rfc3339(cached_at);
  if (!instant) return false;
  auto at = instant->time_point();
  if (!at) return false;
  // 0 <= now - at < ttl, without forming the age (which can overflow for
  // far-off texts); a time-to-live beyond the nanosecond range counts as
  // the longest one.
  return *at <= now && *at > now - ttl.length().as_nanoseconds();
}

}  // namespace

evaluate::CachedResults resolve_cached_conditions(const compile::CompiledAsset& asset,
                                                  const storage::ConditionCache& cache) {
  evaluate::CachedResults reusable;
  auto read = cache.read(asset.metadata.name);
  if (!read || !*read) return reusable;
  const storage::ConditionEntries& entries = **read;
  const auto now = platform::time::now();
  for (const auto& condition : all_conditions(asset)) {
    auto ttl = ttl_of(condition, asset);
    if (!ttl) continue;
    auto hit = entries.find(condition.name());
    if (hit == entries.end()) continue;
    if (!young_enough(hit->second.cached_at, now, *ttl)) continue;
    reusable.insert_or_assign(condition.name(), hit->second.result);
  }
  return reusable;
}

storage::Result<void> update_condition_cache(const std::string& asset_name, const AssetEvalResult& result,
                                             storage::ConditionCache& cache) {
  const std::string cached_at = platform::time::now_rfc3339();
  storage::ConditionEntries entries;
  for (const auto& c : result.conditions) entries.insert_or_assign(c.condition_name, storage::ConditionCacheEntry{c, cached_at});
  return cache.write(asset_name, entries);
}

namespace {

// What an evaluation needs once its conditions run: the parsed asset is
// not kept in the coroutine's frame, which thousands of evaluations of a
// server hold at once.
struct PreparedEvaluation {
  std::string name;
  std::vector<kind::DesiredCondition> conditions;
  std::shared_ptr<const warehouse::Connection> connection;
  evaluate::CachedResults reusable;
  std::filesystem::path result_cache_dir;
  std::filesystem::path state_cache_dir;
};

// Parse, connect, the state directory (a configuration read) and the
// reusable cached results.
Expected<PreparedEvaluation, EvaluateError> prepare_evaluation(std::string compiled_yaml,
                                                               const std::optional<std::filesystem::path>& cache_dir,
                                                               const std::optional<std::filesystem::path>& state_dir,
                                                               bool after_sync) {
  auto asset = compile::read_compiled_asset(std::move(compiled_yaml));
  if (!asset) return fail(EvaluateError::parse_compiled_asset(asset.error().display()));
  PreparedEvaluation out;
  if (asset->connection) {
    auto made = warehouse::connect(*asset->connection);
    if (!made) return fail(EvaluateError::from_connection(std::move(made).error()));
    out.connection = std::move(made).value();
  }
  out.state_cache_dir =
      (state_dir ? config::TarvDir(*state_dir) : config::resolve_tarv_dir(".")).evaluate_cache_dir();
  out.result_cache_dir = cache_dir.value_or(out.state_cache_dir);
  if (!after_sync) out.reusable = resolve_cached_conditions(*asset, storage::LocalConditionCache(out.state_cache_dir));
  out.name = asset->metadata.name;
  out.conditions = all_conditions(*asset);
  return out;
}

// What a cache reports when its writes fail and when they work again.
struct CacheReport {
  const char* failed;
  const char* written_again;
};

constexpr CacheReport kResultCacheReport{"failed to write evaluation cache", "evaluation cache written again"};
constexpr CacheReport kConditionCacheReport{"failed to write condition cache", "condition cache written again"};

// A full or read-only disk fails every evaluation's writes: each asset's
// cache reports once per spell, not once per evaluation. The spell is the
// asset's own, so a healthy asset's write beside a broken one ends none.
void report_cache_write(const CacheReport& report, WriteSpells& spells, const std::filesystem::path& dir,
                        const std::string& asset, const storage::Result<void>& written) {
  std::string file = dir.string();
  file.push_back('\0');  // no directory or asset name holds one
  file += asset;
  if (!written) {
    if (spells.failed(file))
      log::warn(kEvaluateLogTarget, report.failed, {{"asset", asset}, {"error", written.error().display()}});
  } else if (spells.succeeded(file)) {
    log::info(kEvaluateLogTarget, report.written_again, {{"asset", asset}, {"dir", dir.string()}});
  }
}

// Both caches, once the conditions have run. A cache that cannot be
// written is the server's trouble, not the asset's: the evaluation keeps
// its result.
void write_caches(const PreparedEvaluation& prepared, const AssetEvalResult& result, CacheWriteSpells& spells) {
  storage::LocalCache result_cache(prepared.result_cache_dir);
  report_cache_write(kResultCacheReport, spells.results, prepared.result_cache_dir, prepared.name,
                     result_cache.write(result));
  storage::LocalConditionCache condition_cache(prepared.state_cache_dir);
  report_cache_write(kConditionCacheReport, spells.conditions, prepared.state_cache_dir, prepared.name,
                     update_condition_cache(prepared.name, result, condition_cache));
}

// The file work of an evaluation runs on the blocking pool: the
// preparation before the conditions, the cache writes (each synced to
// disk) after them.
struct PrepareJob {
  std::string compiled_yaml;
  std::optional<std::filesystem::path> cache_dir;
  std::optional<std::filesystem::path> state_dir;
  bool after_sync;
  Expected<PreparedEvaluation, EvaluateError> operator()() {
    return prepare_evaluation(std::move(compiled_yaml), cache_dir, state_dir, after_sync);
  }
};

struct WriteCachesJob {
  std::shared_ptr<const PreparedEvaluation> prepared;
  std::shared_ptr<const AssetEvalResult> result;
  std::shared_ptr<CacheWriteSpells> spells;
  void operator()() const { write_caches(*prepared, *result, *spells); }
};

}  // namespace

// One frame for the whole evaluation (a server holds one for each of its
// running evaluations, possibly thousands at once).
async::Task<EvaluateTaskResult> spawn_evaluate(std::string asset_name, std::string compiled_yaml,
                                               std::optional<std::filesystem::path> evaluate_cache_dir,
                                               bool after_sync, std::optional<std::filesystem::path> state_dir,
                                               std::shared_ptr<CacheWriteSpells> cache_spells) {
  EvaluateOutcome outcome{fail(EvaluateError()), platform::time::now_rfc3339(), {}};
  PrepareJob prepare{std::move(compiled_yaml), std::move(evaluate_cache_dir), std::move(state_dir), after_sync};
  auto prepared = co_await off_loop(std::move(prepare));
  if (!prepared) {
    outcome.result = fail(std::move(prepared).error());
  } else {
    auto ready = std::make_shared<PreparedEvaluation>(std::move(prepared).value());
    std::string name = ready->name;
    outcome.result = co_await evaluate::evaluate_asset_cached(std::move(name), std::move(ready->conditions),
                                                              ready->connection.get(), std::move(ready->reusable));
    if (outcome.result) {
      if (!cache_spells) cache_spells = std::make_shared<CacheWriteSpells>();
      WriteCachesJob write{ready, std::make_shared<const AssetEvalResult>(*outcome.result), std::move(cache_spells)};
      co_await off_loop(std::move(write));
    }
  }
  outcome.finished_at = platform::time::now_rfc3339();
  co_return EvaluateTaskResult(std::move(asset_name), std::move(outcome));
}

async::Task<EvaluateTaskResult> run_evaluate_task(EvaluateTaskInput input) {
  std::optional<async::WatchReceiver<bool>> never_stopped;  // the controller cancels evaluations instead
  const auto hold = co_await hold_for_task(std::move(input.semaphore), std::move(input.task_slots), &never_stopped);
  co_return co_await spawn_evaluate(std::move(input.asset_name), std::move(input.compiled_yaml),
                                    std::move(input.evaluate_cache_dir), input.after_sync, std::move(input.state_dir),
                                    std::move(input.cache_spells));
}

}  // namespace tarv::serve
