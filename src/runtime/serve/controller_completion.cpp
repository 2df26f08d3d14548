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
#include "runtime/notify/notifier.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/sync/uuid.hpp"

namespace tarv::serve {

namespace {

// Awaits the notifier inside its own task, so a slow or failing send never holds up the
// controller; a failure ends here as a warning and is reported nowhere else.
async::Task<void> send_notification(std::shared_ptr<notify::Notifier> notifier, notify::NotifyEvent event) {
  auto sent = co_await notifier->notify(std::move(event));
  if (!sent) log::warn(kControllerTarget, "notification failed", {{"error", sent.error().display()}});
}

}  // namespace

// Without a notifier nothing is spawned and the event is dropped. The shared handle is copied into
// the detached task, so the notifier stays alive for as long as the send runs.
void fire_notify(const NotifyTarget& target, notify::NotifyEvent event) {
  if (!target.notifier) return;
  async::spawn_detached(target.executor, send_notification(target.notifier, std::move(event)));
}

namespace {

// Everything of a finished evaluation but its log rows.
void apply_evaluate_completion(ServeState& state, async::Completion<EvaluateTaskResult>& completion,
                               const NotifyTarget& notify) {
  // A completion with no outcome, or with an empty one, carries no asset name. The completion's
  // label names the asset instead, and releasing it lets the state schedule that asset again.
  if (!completion.outcome || !*completion.outcome) {
    // The task ended without an outcome: its asset is free to be
    // evaluated again.
    state.release_evaluation(completion.label);
    return;
  }
  auto& [asset, outcome] = **completion.outcome;
  // The failure notification goes out before the state sees the result. Any suspension the state
  // then decides is announced later, once its record is stored.
  if (!outcome.result) fire_notify(notify, notify::EvaluationFailed{asset, outcome.result.error().display()});
  state.on_evaluate_complete(asset, outcome.result);
}

}  // namespace

// Only successful evaluations give rows; failed results and missing outcomes are skipped. Each row
// gets a freshly generated id. `assets` and `entries` grow together, so index i of one matches
// index i of the other, which write_log_rows relies on.
LogRows evaluation_rows(const std::vector<async::Completion<EvaluateTaskResult>>& done) {
  LogRows rows{"failed to log evaluation", {}, {}};
  for (const auto& c : done) {
    if (!c.outcome || !*c.outcome) continue;
    const auto& [asset, outcome] = **c.outcome;
    if (!outcome.result) continue;
    rows.assets.push_back(asset);
    rows.entries.emplace_back(
        LogWriter::Evaluation{sync::generate_uuid(), *outcome.result, outcome.started_at, outcome.finished_at});
  }
  return rows;
}

// At most one entry, holding the sync's whole result; a failed sync or a missing outcome gives an
// empty set of rows.
LogRows sync_rows(const async::Completion<SyncTaskResult>& done) {
  LogRows rows{"failed to log sync", {}, {}};
  if (!done.outcome || !*done.outcome) return rows;
  const auto& [asset, outcome] = **done.outcome;
  if (!outcome) return rows;
  rows.assets.push_back(asset);
  rows.entries.emplace_back(*outcome);
  return rows;
}

async::Task<void> write_log_rows(std::shared_ptr<LogWriter> writer, LogRows rows) {
  if (!writer || rows.entries.empty()) co_return;
  // Only the entries are moved out; `failure_message` and `assets` stay usable for the per-entry
  // warnings below.
  const auto written = co_await writer->write(std::move(rows.entries));
  if (!written) co_return;  // still queued: the writer reports on them
  // Results are matched to `rows.assets` by position, so the i-th result is taken as the outcome
  // of the i-th entry handed in.
  for (std::size_t i = 0; i < written->size(); ++i) {
    if ((*written)[i]) continue;
    log::warn(kControllerTarget, rows.failure_message,
              {{"asset", rows.assets[i]}, {"error", (*written)[i].error().display()}});
  }
}

void handle_evaluate_completions(ServeState& state, std::vector<async::Completion<EvaluateTaskResult>> completions,
                                 const NotifyTarget& notify) {
  // Completions are applied one by one in the given order, each firing its own notification as it
  // is applied.
  for (auto& c : completions) apply_evaluate_completion(state, c, notify);
}

void handle_evaluate_completion(ServeState& state, async::Completion<EvaluateTaskResult> completion,
                                const NotifyTarget& notify) {
  apply_evaluate_completion(state, completion, notify);
}

void handle_sync_completion(ServeState& state, async::Completion<SyncTaskResult> completion) {
  // As with evaluations, a task without an outcome releases its asset by label. Otherwise the
  // outcome, failed or not, goes to the state unchanged.
  if (!completion.outcome || !*completion.outcome) {
    state.release_sync(completion.label);
    return;
  }
  auto& [asset, outcome] = **completion.outcome;
  state.on_sync_complete(asset, outcome);
}

void handle_suspension_writes(ServeState& state, const std::vector<SuspensionWrite>& written,
                              const NotifyTarget& notify) {
  // The state decides which written records give events; each becomes one Suspended notification,
  // with its fields moved out of the temporary list.
  for (auto& event : state.finish_suspension_writes(written))
    fire_notify(notify, notify::Suspended{std::move(event.asset), std::move(event.reason)});
}

void log_draining(const SyncTasks& tasks) {
  if (tasks.empty()) return;
  log::info(kControllerTarget, "waiting for in-flight sync tasks to finish", {{"count", std::to_string(tasks.size())}});
}

void report_shutdown_failure(const async::Completion<SyncTaskResult>& done) {
  if (!done.outcome || !*done.outcome) return;
  const auto& [asset, outcome] = **done.outcome;
  if (!outcome) {
    // Only a sync that returned an error is logged; a task that ended abnormally gives nothing
    // here.
    log::error(kControllerTarget, "sync failed during shutdown", {{"asset", asset}, {"error", outcome.error().display()}});
  }
}

}  // namespace tarv::serve
