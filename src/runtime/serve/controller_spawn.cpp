// Starting the tasks of a controller: connection semaphores, evaluations
// and syncs as the state machine allows them.
// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <utility>

#include "runtime/evaluate/connection_semaphores.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/serve/controller.hpp"

namespace tarv::serve {

namespace {

// Gives the asset's connection semaphore, or a null pointer when it has none; a null semaphore
// lets the asset's tasks run without a connection limit.
std::shared_ptr<async::Semaphore> semaphore_of(const Semaphores& semaphores, const std::string& asset) {
  auto it = semaphores.find(asset);
  return it == semaphores.end() ? nullptr : it->second;
}

}  // namespace

// Hands every asset of one controller's input to connection_semaphores, by name and compiled text,
// whether or not its has_connection flag is set.
Semaphores build_connection_semaphores(const std::vector<AssetEntry>& assets) {
  std::vector<std::pair<std::string, std::string>> texts;
  texts.reserve(assets.size());
  for (const auto& a : assets) texts.emplace_back(a.name, a.compiled_yaml);
  return evaluate::connection_semaphores(texts);
}

// Server-wide counterpart: it collects across all inputs, but passes only assets whose
// has_connection is set. An asset without a connection is never looked up in the resulting map by
// name.
Semaphores server_connection_semaphores(const std::vector<ControllerInput>& inputs) {
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& input : inputs)
    for (const auto& a : input.assets)
      if (a.has_connection) texts.emplace_back(a.name, a.compiled_yaml);
  return evaluate::connection_semaphores(texts);
}

void spawn_evaluates(ServeState& state, EvaluateTasks& tasks, const CompiledByAsset& compiled,
                     const std::optional<std::filesystem::path>& evaluate_cache_dir,
                     const std::optional<std::filesystem::path>& state_dir,
                     std::optional<std::size_t> limit, const Semaphores& semaphores,
                     const std::shared_ptr<async::Semaphore>& task_slots,
                     const std::shared_ptr<CacheWriteSpells>& cache_spells) {
  // Drains next_spawnable until it yields nothing, so one call starts every evaluation the state
  // machine allows under `limit`. Each spawnable name is looked up in `compiled` with at.
  while (auto asset = state.next_spawnable(limit)) {
    EvaluateTaskInput input;
    input.asset_name = *asset;
    input.compiled_yaml = compiled.at(*asset);
    input.evaluate_cache_dir = evaluate_cache_dir;
    input.state_dir = state_dir;
    input.semaphore = semaphore_of(semaphores, *asset);
    input.task_slots = task_slots;
    // When the state says this evaluation follows a sync, the task skips reusing cached condition
    // results and evaluates every condition afresh.
    input.after_sync = state.awaits_check_after_sync(*asset);
    input.cache_spells = cache_spells;
    tasks.spawn(*asset, run_evaluate_task(std::move(input)));
  }
}

void spawn_syncs(ServeState& state, SyncTasks& tasks, const SyncSpawnContext& context) {
  // Drains next_syncable the same way, so one call starts every sync the state allows under
  // `context.limit`. Each start is logged at INFO with the asset name.
  while (auto asset = state.next_syncable(context.limit)) {
    log::info(kControllerTarget, "starting sync", {{"asset", *asset}});
    SyncTaskInput input;
    input.asset_name = *asset;
    input.compiled_yaml = context.compiled->at(*asset);
    input.sync_lock = context.sync_lock;
    input.semaphore = semaphore_of(*context.semaphores, *asset);
    input.lock_settings = context.lock_settings;
    input.notifier = context.notifier;
    input.log_writer = context.log_writer;
    // The stop receiver is copied into the input only when the context carries one; otherwise the
    // sync task gets none.
    if (context.stop) input.stop.emplace(*context.stop);
    input.state_dir = context.state_dir;
    input.task_slots = context.task_slots;
    input.suspended_store = context.suspended_store;
    input.pending_suspensions = context.pending_suspensions;
    tasks.spawn(*asset, run_sync_task(std::move(input)));
  }
}

}  // namespace tarv::serve
