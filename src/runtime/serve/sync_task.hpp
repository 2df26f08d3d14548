// The server's sync of one asset, run as a task of a controller, guarded
// by the asset's sync lock.
//
// Contract of `run_sync_task` (the task body a controller spawns):
// - Inputs are taken by value (SyncTaskInput); the lock store, the
//   semaphore and the notifier are shared handles.
// - Each lock attempt is made holding the connection's permit (when a
//   semaphore is given), then a task slot (when a bound is given), in the
//   order of task_slots.hpp; an attempt never waits, and when the lock is
//   held elsewhere both are given back before the pause between attempts,
//   so a sync waiting for another process's lock holds nothing. The
//   attempt that takes the lock keeps both through the stages: the lock's
//   lifetime counts from when the stages can start, not from a wait in a
//   queue. Everything is given back on every exit path.
// - Once it holds its lock, permit and slot, right before its stages, the
//   task asks whether the asset is suspended: first its controller's
//   suspensions whose records are not stored yet (when given), then the
//   suspension store (when given): a suspension decided or a halt written
//   since the sync was decided holds it. When
//   it is (INFO "skipping sync, asset suspended", `asset`) or the check
//   fails (WARN "skipping sync, suspension check failed", `asset`,
//   `error`), the sync is given up as at a stop: the lock given back, no
//   stages, no row, no notification.
// - It returns the asset name with the sync's SyncExecutionResult or the
//   SyncError that ended it. A sync given up because its lock stayed
//   taken is a success without stages, its execution id the lock owner id.
//   So is one whose lock attempt failed in the lock store (logged WARN
//   "skipping sync, lock store failed" with `asset` and `error`; no
//   "skipped" row, no notification): the store is the server's, and its
//   failure must count against no asset.
// - The lock is taken under a fresh owner id, with up to
//   `max_attempts` tries `retry_interval_secs` apart (each wait and the
//   skip recorded as rows of the log database of the state directory
//   (`state_dir`, else the working directory's): through the run's log writer when that is the
//   database it writes, else through a connection of their own); once taken it is released after the stages,
//   whatever they did, and only if this task still owns it.
// - The lock-store calls and the lock rows run on the runtime's blocking
//   pool, never on a worker thread.
// - A lock-skipped notification is awaited (the notifier bounds it in
//   time); its failure is logged and does not change the result.
// - Cancellation: waits between attempts end at once and a running
//   stage's child process group is killed and the child reaped. A lock
//   taken is given back on every way out, cancellation and abnormal ends
//   included (also when the task was cancelled while the attempt that
//   took it ran): the release then runs on the blocking pool after the
//   task has ended. The controller waits for its sync tasks at shutdown
//   instead of cancelling them, unless its grace period runs out; the
//   run then gives back, before it ends, every lock such a release has
//   not given back yet (ReleaseRetryingLock::close_and_release).
// - The controller, not this task, writes the stage rows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/notify/notifier.hpp"
#include "runtime/serve/log_writer.hpp"
#include "runtime/serve/pending_suspensions.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/storage/stores.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::serve {

// Lock settings of the workspace configuration.
struct LockSettings {
  std::uint64_t ttl_secs = 3600;
  std::uint64_t retry_interval_secs = 900;
  std::uint32_t max_attempts = 3;
};

struct SyncTaskInput {
  std::string asset_name;
  std::string compiled_yaml;
  std::shared_ptr<storage::SyncLock> sync_lock;
  std::shared_ptr<async::Semaphore> semaphore;  // none: no connection limit
  LockSettings lock_settings;
  std::shared_ptr<notify::Notifier> notifier;  // none: notifications off
  std::shared_ptr<LogWriter> log_writer;       // none: lock rows through connections of their own
  // The run's stop: once it is ready (a change or the channel's end) the
  // task starts nothing more (see StopReceiver); none: never stopped.
  std::optional<async::WatchReceiver<bool>> stop;
  // The state directory of the lock rows; none: the working directory's,
  // resolved for each row.
  std::optional<std::filesystem::path> state_dir;
  // The server's bound on tasks at once (none: no bound): a slot is held,
  // after the permit, for each lock attempt and given back while the task
  // pauses between attempts; the attempt that takes the lock keeps it to
  // the end of the sync.
  std::shared_ptr<async::Semaphore> task_slots;
  // The run's suspension store, asked right before the stages (none: not
  // asked).
  std::shared_ptr<storage::SuspendedStore> suspended_store;
  // The controller's suspensions not stored yet, asked before the store
  // (none: not asked).
  std::shared_ptr<const PendingSuspensions> pending_suspensions;
};

// Once ready, a sync task waiting for its connection's permit, a task
// slot or its lock gives up at once, and one that has just taken its lock
// gives it back: each is a sync skipped for its lock (no stages, no notification,
// no "skipped" row: the rows of the attempts made so far stay), logged
// INFO "skipping sync, shutting down" (`asset`, `sync_ref`) while it waits
// for its lock.
// A sync whose stages run is waited for.
using StopReceiver = std::optional<async::WatchReceiver<bool>>;

using SyncOutcome = Expected<sync::SyncExecutionResult, sync::SyncError>;
using SyncTaskResult = std::pair<std::string, SyncOutcome>;

// The task body (see the contract above).
async::Task<SyncTaskResult> run_sync_task(SyncTaskInput input);

// Parse, find the sync, take the lock with retries (each attempt holding
// a permit of `semaphore` and a slot of `task_slots`, each when given),
// check the suspension (in `pending_suspensions`, then in
// `suspended_store`, each when given), run the stages, release the lock.
async::Task<SyncOutcome> resolve_and_sync(std::string asset_name, std::string compiled_yaml,
                                          std::shared_ptr<storage::SyncLock> sync_lock, LockSettings lock_settings,
                                          std::shared_ptr<notify::Notifier> notifier,
                                          std::shared_ptr<LogWriter> log_writer = nullptr, StopReceiver stop = {},
                                          std::optional<std::filesystem::path> state_dir = std::nullopt,
                                          std::shared_ptr<async::Semaphore> semaphore = nullptr,
                                          std::shared_ptr<async::Semaphore> task_slots = nullptr,
                                          std::shared_ptr<storage::SuspendedStore> suspended_store = nullptr,
                                          std::shared_ptr<const PendingSuspensions> pending_suspensions = nullptr);

// True once the lock is taken, false when given up after `max_attempts`
// tries (none at all for 0) or on `stop`, or the first lock-store error
// (which resolve_and_sync turns into a skipped sync).
async::Task<Expected<bool, sync::SyncError>> acquire_with_retry(std::shared_ptr<storage::SyncLock> sync_lock,
                                                                std::string sync_ref, std::string asset,
                                                                LockSettings lock_settings, std::string owner_id,
                                                                std::shared_ptr<LogWriter> log_writer = nullptr,
                                                                StopReceiver stop = {},
                                                                std::optional<std::filesystem::path> state_dir = std::nullopt);

// One lock row ("lock_retry_{attempt}", outcome "waiting" or "skipped")
// through a log-store connection of its own on `state_dir` (none: the
// working directory's state directory). Never fails: failures are logged
// as warnings.
void write_lock_log(const std::string& execution_id, const std::string& asset_name, std::uint32_t attempt,
                    const std::string& outcome, const std::string& timestamp,
                    const std::optional<std::filesystem::path>& state_dir = std::nullopt);

// The storage error as an I/O error: its own I/O error, or "I/O error: "
// followed by the storage error's text.
sync::SyncError storage_to_sync_error(const storage::StorageError& error);

}  // namespace tarv::serve
