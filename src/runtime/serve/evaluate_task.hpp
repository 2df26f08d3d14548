// The server's evaluation of one asset, run as a task of a controller.
//
// Contract of `run_evaluate_task` (the task body a controller spawns):
// - Inputs are taken by value (EvaluateTaskInput); the task shares
//   nothing with its spawner but the semaphore.
// - When a semaphore is given, one permit of it is awaited first and held
//   until the outcome is complete (connection set-up, every condition and
//   both cache writes); it is given back on every exit path.
// - It returns the asset name with an EvaluateOutcome: the result or the
//   EvaluateError that ended the evaluation, with the start time (taken
//   once the permit is held) and the end time. It never throws for an
//   evaluation failure; a hand-edited asset with an empty command is an
//   EvaluateError like any other.
// - Cancellation (the controller dropping its evaluation set at
//   shutdown): the task stops at its next suspension point; a running
//   Command condition's child process is killed and reaped; nothing
//   further is written (a cache file already written stays).
// - The controller, not this task, writes log rows and notifications.
//
// Caches: the evaluation cache file goes to `evaluate_cache_dir` (or the
// state directory's evaluation cache when none is given); the condition
// cache always lives in the evaluation cache directory of the state
// directory: `state_dir` (the server's, resolved once at its start), else
// the one resolved for the working directory, anew each time.
// A condition's cached result is reused while younger than its
// time-to-live (the condition's evaluateCacheTtl, else the asset's; none
// means never), unless `after_sync` is set. Neither cache is written when
// the evaluation fails. A cache that cannot be written is a warning, once
// per spell of failures of the asset's file in that cache, kept in the
// task's `cache_spells` (WARN "failed to write evaluation cache" or
// "failed to write condition cache", with `asset` and `error`; once a
// write of that asset's file succeeds again, INFO "evaluation cache
// written again" or "condition cache written again", with `asset` and
// `dir`); the outcome keeps its result. The state directory lookup and
// the cache reads and writes (synced to disk) run on the runtime's
// blocking pool.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/serve/write_spells.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/storage/stores.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::serve {

struct EvaluateOutcome {
  Expected<evaluate::AssetEvalResult, evaluate::EvaluateError> result;
  std::string started_at;   // RFC 3339, once the permit was granted
  std::string finished_at;  // RFC 3339, after the cache writes
};

struct EvaluateTaskInput {
  std::string asset_name;
  std::string compiled_yaml;
  std::optional<std::filesystem::path> evaluate_cache_dir;
  std::optional<std::filesystem::path> state_dir;
  std::shared_ptr<async::Semaphore> semaphore;  // none: no connection limit
  // The server's bound on tasks at once (none: no bound): one slot is
  // awaited after the connection permit (the order of task_slots.hpp)
  // and held as long.
  std::shared_ptr<async::Semaphore> task_slots;
  bool after_sync = false;
  // The spells of cache-write failures of the server run (see above);
  // none: each failed write is a spell of its own.
  std::shared_ptr<CacheWriteSpells> cache_spells;
};

using EvaluateTaskResult = std::pair<std::string, EvaluateOutcome>;

// The task body (see the contract above).
async::Task<EvaluateTaskResult> run_evaluate_task(EvaluateTaskInput input);

// The evaluation without a permit: start time, parse, connect, reuse or
// evaluate every condition, write both caches, end time.
async::Task<EvaluateTaskResult> spawn_evaluate(std::string asset_name, std::string compiled_yaml,
                                               std::optional<std::filesystem::path> evaluate_cache_dir,
                                               bool after_sync,
                                               std::optional<std::filesystem::path> state_dir = std::nullopt,
                                               std::shared_ptr<CacheWriteSpells> cache_spells = nullptr);

// The cached results that may be reused now: those whose entry is at
// least 0 and less than its time-to-live old. Unreadable caches and
// entries give nothing; never fails.
evaluate::CachedResults resolve_cached_conditions(const compile::CompiledAsset& asset,
                                                  const storage::ConditionCache& cache);

// Writes every condition result (reused ones too) with one new cached_at;
// the caller reports a failure.
storage::Result<void> update_condition_cache(const std::string& asset_name, const evaluate::AssetEvalResult& result,
                                             storage::ConditionCache& cache);

}  // namespace tarv::serve
