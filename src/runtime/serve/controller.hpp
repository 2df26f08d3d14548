// The controller of one connected component of the asset graph: it owns
// the component's ServeState, starts evaluation and sync tasks as the
// state allows, applies their results in the order they finish (log rows
// through the run's log writer, awaited before the state sees the results;
// then state, notifications; the evaluations that finished by the time the
// loop looks are handed to the writer together) and shuts down on the
// serve run's signal.
//
// Contract of `run_controller` (for the serve run that starts one per
// component):
// - Everything is taken by value or as a shared handle; the serve run may
//   drop its own references once the controller task is started.
// - The task must run on an executor of an async::Runtime: the store and
//   suspension-store calls run on that runtime's blocking pool, never on a
//   worker thread, as do the log writer's jobs, and notifications are
//   detached tasks of the same runtime.
// - Suspension records are written by one blocking job at a time that
//   the loop does not wait for (a new suspension holds at once and its
//   write starts at the loop's next pass; one the store refused is written
//   again a while after): evaluations and syncs go on however long the
//   store takes to answer.
// - It runs until `shutdown` changes or its sender is gone (the value is
//   not looked at), then: running evaluations are cancelled and their
//   outcomes dropped; a suspension write under way is told to stop (its
//   request ends within about a second) and not waited for; running syncs (each told of the stop: one waiting
//   for its lock or its connection gives up at once, and none starts its
//   stages after it) are waited for and recorded as any other: log rows,
//   state (guardrail, suspension, notification), a failure also logged as
//   ERROR "sync failed during shutdown"; the evaluation after them is left
//   to the next run; the records of the suspensions those syncs decided
//   are written (awaited, once) and announced when stored; the readiness
//   of the component's own assets is written to the readiness store. Then it returns success: it never fails itself.
// - Cancelling the controller task (the serve run's grace period ran
//   out) stops it at its next suspension point: its running tasks are
//   cancelled and nothing more is written; a store or log-store call
//   already running on the blocking pool finishes on its own.
// - Notifications are fired and never awaited.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/error.hpp"
#include "runtime/serve/evaluate_task.hpp"
#include "runtime/serve/log_writer.hpp"
#include "runtime/serve/state.hpp"
#include "runtime/serve/sync_task.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::notify { class Notifier; }
namespace tarv::storage {
class ReadinessStore;
class SuspendedStore;
class SyncLock;
}  // namespace tarv::storage

namespace tarv::serve {

inline constexpr const char* kControllerTarget = "tarv_core::runtime::serve::controller";

// The readiness store as read once for a whole serve run: every
// controller restores from it instead of reading the store itself.
struct RestoredReadiness {
  storage::Result<std::map<std::string, bool>> entries;
  std::size_t ready = 0;  // entries whose value is true
};

// Reads the store (blocking) and counts its true entries.
RestoredReadiness read_readiness(const storage::ReadinessStore& store);

// Restores the readiness a controller needs: the entries of its assets
// and of the other ends of its edges (no other entry is ever asked for by
// its state, and it persists only its own). Logs INFO "restored
// readiness from previous run" (`count`: the true entries of the whole
// store) when there are entries, WARN "failed to restore readiness,
// starting fresh" (`error`) when the store could not be read.
void restore_component_readiness(ServeState& state, const ControllerInput& input, const RestoredReadiness& restored);

// By asset name: the semaphore of its connection.
using Semaphores = std::map<std::string, std::shared_ptr<async::Semaphore>>;

struct ControllerSetup {
  ControllerInput input;
  std::shared_ptr<storage::SyncLock> sync_lock;
  std::shared_ptr<storage::SuspendedStore> suspended_store;
  std::shared_ptr<storage::ReadinessStore> readiness_store;
  // The readiness read for the whole run; none: the controller reads
  // `readiness_store` itself.
  std::shared_ptr<const RestoredReadiness> restored;
  std::shared_ptr<notify::Notifier> notifier;  // none: notifications off
  // The run's log writer, shared by all controllers; none: no evaluation,
  // sync or lock rows are written.
  std::shared_ptr<LogWriter> log_writer;
  std::optional<std::size_t> max_evaluate_concurrency;  // none: no limit
  std::optional<std::size_t> max_sync_concurrency;      // none: no limit
  LockSettings lock_settings;
  // When set, the controller does nothing before a send on this channel:
  // a serve run starts all its controllers first and then lets them go
  // together, so that thousands of controllers at work do not hold up the
  // start of the others. Gone without a send (the run stopped during its
  // start-up), the controller ends at once, having done nothing.
  std::optional<async::WatchReceiver<bool>> start_gate;
  // The run's connection semaphores (server_connection_semaphores), shared
  // by every controller so that a connection's limit holds for the whole
  // server; none: the controller builds its own component's.
  std::shared_ptr<const Semaphores> semaphores;
  // The run's bound on evaluations and syncs at once, shared by every
  // controller; none: no bound.
  std::shared_ptr<async::Semaphore> task_slots;
};

// The controller task (see the contract above).
async::Task<Expected<void, ServeError>> run_controller(ControllerSetup setup, async::WatchReceiver<bool> shutdown);

using CompiledByAsset = std::map<std::string, std::string>;
using EvaluateTasks = async::TaskSet<EvaluateTaskResult>;
using SyncTasks = async::TaskSet<SyncTaskResult>;

// One semaphore per connection of the component that has a limit (DuckDB
// 1; dbt the limit of the client its profile opens; none otherwise),
// shared by all of the component's assets on that connection. `assets`
// are taken in their order; the first limit found for a connection name
// stays. Assets whose YAML does not read, without a connection, or whose
// connection has no limit get no entry. Nothing is logged. Blocking (a
// dbt profile is opened).
Semaphores build_connection_semaphores(const std::vector<AssetEntry>& assets);

// build_connection_semaphores over the assets of every input: assets of
// one connection in different components share its semaphore. Blocking.
Semaphores server_connection_semaphores(const std::vector<ControllerInput>& inputs);

// Starts every evaluation the state allows now, each with the
// controller's cache-write spells.
void spawn_evaluates(ServeState& state, EvaluateTasks& tasks, const CompiledByAsset& compiled,
                     const std::optional<std::filesystem::path>& evaluate_cache_dir,
                     const std::optional<std::filesystem::path>& state_dir,
                     std::optional<std::size_t> limit, const Semaphores& semaphores,
                     const std::shared_ptr<async::Semaphore>& task_slots = nullptr,
                     const std::shared_ptr<CacheWriteSpells>& cache_spells = nullptr);

struct SyncSpawnContext {
  std::optional<std::size_t> limit;
  const CompiledByAsset* compiled = nullptr;
  std::shared_ptr<storage::SyncLock> sync_lock;
  std::shared_ptr<notify::Notifier> notifier;
  const Semaphores* semaphores = nullptr;
  LockSettings lock_settings;
  std::shared_ptr<LogWriter> log_writer;  // for the lock rows
  std::optional<std::filesystem::path> state_dir;  // for the lock rows (see ControllerInput)
  // The controller's shutdown, handed to every sync (see StopReceiver).
  const async::WatchReceiver<bool>* stop = nullptr;
  std::shared_ptr<async::Semaphore> task_slots;  // none: no bound
  // Asked by each sync right before its stages, the controller's pending
  // suspensions first.
  std::shared_ptr<storage::SuspendedStore> suspended_store;
  std::shared_ptr<const PendingSuspensions> pending_suspensions;
};

// Starts every sync the state allows now, each logged INFO "starting
// sync" (`asset`).
void spawn_syncs(ServeState& state, SyncTasks& tasks, const SyncSpawnContext& context);

// Where notifications go: fired as detached tasks on `executor`.
struct NotifyTarget {
  std::shared_ptr<notify::Notifier> notifier;  // none: nothing is sent
  async::asio::any_io_executor executor;
};

// Sends one notification in a detached task that nobody waits for; a
// failure is logged there as WARN "notification failed" (`error`).
void fire_notify(const NotifyTarget& target, notify::NotifyEvent event);

// Rows for the log writer, with the asset of each entry and the message
// of the warning its failure is logged with.
struct LogRows {
  const char* failure_message;
  std::vector<std::string> assets;
  std::vector<LogWriter::Entry> entries;
};

// The log-row step of finished evaluations: the rows of each result
// under a new evaluation id ("failed to log evaluation"). Errors and
// abnormal ends give none.
LogRows evaluation_rows(const std::vector<async::Completion<EvaluateTaskResult>>& done);

// The log-row step of a finished sync: its result, one row per stage with
// its output files ("failed to log sync"). Errors and abnormal ends give
// none; a skipped sync has no stages and so writes no row.
LogRows sync_rows(const async::Completion<SyncTaskResult>& done);

// Hands the rows to the writer and waits until they are written; each
// entry that fails is logged as WARN with its message (`asset`, `error`).
// Does nothing without a writer or rows.
async::Task<void> write_log_rows(std::shared_ptr<LogWriter> writer, LogRows rows);

// Applies one finished evaluation task, its rows written already: an
// evaluation-failed notification for an error (before the state sees
// it), then the state change (a suspension it decides is announced once
// its record is stored, see handle_suspension_writes). A task that ended
// abnormally releases its asset (the completion's label) in the state.
// Blocking.
void handle_evaluate_completion(ServeState& state, async::Completion<EvaluateTaskResult> completion,
                                const NotifyTarget& notify);

// Applies several finished evaluation tasks, in their order, as
// handle_evaluate_completion does one. Blocking.
void handle_evaluate_completions(ServeState& state, std::vector<async::Completion<EvaluateTaskResult>> completions,
                                 const NotifyTarget& notify);

// Applies one finished sync task, its rows written already: the state
// change. A task that ended abnormally counts as a failed sync of its
// asset (the completion's label). Blocking.
void handle_sync_completion(ServeState& state, async::Completion<SyncTaskResult> completion);

// Applies what a write of suspension records found (finish_suspension_writes),
// with a suspension notification for each record stored. Blocking (a
// record of a suspension lifted meanwhile is removed again).
void handle_suspension_writes(ServeState& state, const std::vector<SuspensionWrite>& written,
                              const NotifyTarget& notify);

// At shutdown, before the running syncs are waited for: INFO "waiting for
// in-flight sync tasks to finish" (`count`) when there are any.
void log_draining(const SyncTasks& tasks);

// At shutdown, for each finished sync before it is recorded: ERROR "sync
// failed during shutdown" (`asset`, `error`) for a sync error.
void report_shutdown_failure(const async::Completion<SyncTaskResult>& done);

}  // namespace tarv::serve
