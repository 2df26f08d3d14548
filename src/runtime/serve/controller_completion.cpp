// Applying finished evaluation and sync tasks: log rows, state changes and
// the notifications they call for.
// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <string>
#include <utility>
#include <vector>

#include "runtime/async/detached.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/notify/notifier.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/sync/uuid.hpp"

namespace tarv::serve {

namespace {

async::Task<void> send_notification(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event) {
  auto sent = co_await notifier->notify(std::move(event));
  if (!sent) log::warn(kControllerTarget, "notification failed", {{"error", sent.error().display()}});
}

void announce_suspension(const NotifyTarget& notify, const std::optional<SuspendedEvent>& suspended) {
  if (suspended) fire_notify(notify, notify::Suspended{suspended->asset, suspended->reason});
}

}  // namespace

void fire_notify(const NotifyTarget& target, notify::NotifyEvent event) {
  if (!target.notifier) return;
  async::spawn_detached(target.executor, send_notification(target.notifier, std::move(event)));
}

namespace {

// An evaluation whose rows are to be logged.
struct LoggedOutcome {
  const std::string* asset;
  const EvaluateOutcome* outcome;
};

// The log-row step of several evaluations, with one commit for all.
void log_evaluate_outcomes(log::LogStore* log_store, const std::vector<LoggedOutcome>& outcomes) {
  if (!log_store) return;
  std::vector<const std::string*> assets;
  std::vector<log::EvaluateLogWrite> writes;
  for (const auto& [asset, outcome] : outcomes) {
    if (!outcome->result) continue;
    assets.push_back(asset);
    writes.push_back(log::EvaluateLogWrite{sync::generate_uuid(), &*outcome->result, outcome->started_at,
                                           outcome->finished_at});
  }
  if (writes.empty()) return;
  const auto written = log_store->write_evaluate_logs(writes);
  for (std::size_t i = 0; i < written.size(); ++i) {
    if (written[i]) continue;
    log::warn(kControllerTarget, "failed to log evaluation",
              {{"asset", *assets[i]}, {"error", written[i].error().display()}});
  }
}

// Everything of a finished evaluation but its log rows.
void apply_evaluate_completion(ServeState& state, async::Completion<EvaluateTaskResult>& completion,
                               const NotifyTarget& notify) {
  if (!completion.outcome || !*completion.outcome) {
    // The task ended without an outcome: its asset is free to be
    // evaluated again.
    state.release_evaluation(completion.label);
    return;
  }
  auto& [asset, outcome] = **completion.outcome;
  if (!outcome.result) fire_notify(notify, notify::EvaluationFailed{asset, outcome.result.error().display()});
  announce_suspension(notify, state.on_evaluate_complete(asset, outcome.result));
}

}  // namespace

void process_evaluate_outcome(log::LogStore* log_store, const std::string& asset, const EvaluateOutcome& outcome) {
  log_evaluate_outcomes(log_store, {LoggedOutcome{&asset, &outcome}});
}

void handle_evaluate_completions(ServeState& state, std::vector<async::Completion<EvaluateTaskResult>> completions,
                                 log::LogStore* log_store, const NotifyTarget& notify) {
  std::vector<LoggedOutcome> outcomes;
  for (const auto& c : completions) {
    if (c.outcome && *c.outcome) outcomes.push_back(LoggedOutcome{&(*c.outcome)->first, &(*c.outcome)->second});
  }
  log_evaluate_outcomes(log_store, outcomes);
  for (auto& c : completions) apply_evaluate_completion(state, c, notify);
}

void handle_evaluate_completion(ServeState& state, async::Completion<EvaluateTaskResult> completion,
                                log::LogStore* log_store, const NotifyTarget& notify) {
  std::vector<async::Completion<EvaluateTaskResult>> one;
  one.push_back(std::move(completion));
  handle_evaluate_completions(state, std::move(one), log_store, notify);
}

void log_sync_result(log::LogStore* log_store, const std::string& asset, const SyncOutcome& outcome) {
  if (!log_store || !outcome) return;
  auto written = log_store->write_sync_log(*outcome);
  if (!written) {
    log::warn(kControllerTarget, "failed to log sync", {{"asset", asset}, {"error", written.error().display()}});
  }
}

void handle_sync_completion(ServeState& state, async::Completion<SyncTaskResult> completion, log::LogStore* log_store,
                            const NotifyTarget& notify) {
  if (!completion.outcome || !*completion.outcome) {
    announce_suspension(notify, state.release_sync(completion.label));
    return;
  }
  auto& [asset, outcome] = **completion.outcome;
  log_sync_result(log_store, asset, outcome);
  announce_suspension(notify, state.on_sync_complete(asset, outcome));
}

async::Task<void> drain_sync_tasks(SyncTasks& tasks) {
  if (tasks.empty()) co_return;
  log::info(kControllerTarget, "waiting for in-flight sync tasks to finish", {{"count", std::to_string(tasks.size())}});
  while (!tasks.empty()) {
    async::Completion<SyncTaskResult> done = co_await tasks.next();
    if (!done.outcome || !*done.outcome) continue;
    const auto& [asset, outcome] = **done.outcome;
    if (!outcome) {
      log::error(kControllerTarget, "sync failed during shutdown", {{"asset", asset}, {"error", outcome.error().display()}});
    }
  }
}

}  // namespace tarv::serve
