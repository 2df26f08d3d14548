#include "runtime/serve/sync_task.hpp"

#include <chrono>
#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/async/select.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/off_loop.hpp"
#include "runtime/serve/task_slots.hpp"
#include "runtime/sync/execute.hpp"
#include "runtime/sync/uuid.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::serve {

namespace {

using sync::SyncError;

constexpr const char* kSyncLogTarget = "tarv_core::runtime::serve::sync";

// Whether two paths name the same file (compared in canonical form, the
// last pieces of which need not exist yet).
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  return ea || eb ? a == b : ca == cb;
}

void warn_lock_row_failed(const log::LogError& error) {
  log::warn(kSyncLogTarget, "failed to write lock skip log", {{"error", error.display()}});
}

// A sync lock this task holds. It is given back (by owner) once: by
// `release`, or else when the last handle goes, so that no way out of
// the task keeps it (an error, a cancellation, an acquire whose waiter
// was cancelled). Blocking; handled through DropOffLoop in coroutines.
class HeldLock {
 public:
  HeldLock(std::shared_ptr<storage::SyncLock> lock, std::string name, std::string owner)
      : lock_(std::move(lock)), name_(std::move(name)), owner_(std::move(owner)) {}
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;

  // Leaves the lock in place: someone else gives it back.
  void forget() { released_ = true; }

  void release() {
    if (std::exchange(released_, true)) return;
    if (auto released = lock_->release(name_, owner_); !released) {
      log::warn(kSyncLogTarget, "failed to release sync lock",
                {{"asset_name", name_}, {"error", released.error().display()}});
    }
  }

 private:
  std::shared_ptr<storage::SyncLock> lock_;
  std::string name_;
  std::string owner_;
  bool released_ = false;
};

// One lock attempt: the held lock when taken, nullptr when not.
using Attempt = storage::Result<std::shared_ptr<HeldLock>>;

struct AttemptJob {
  std::shared_ptr<storage::SyncLock> lock;
  std::string name;
  std::uint64_t ttl_secs;
  std::string owner;
  Attempt operator()() const {
    auto taken = lock->acquire(name, ttl_secs, owner);
    if (!taken) return fail(std::move(taken).error());
    if (!*taken) return std::shared_ptr<HeldLock>();
    return std::make_shared<HeldLock>(lock, name, owner);
  }
};

config::TarvDir lock_row_dir(const std::optional<std::filesystem::path>& state_dir) {
  return state_dir ? config::TarvDir(*state_dir) : config::resolve_tarv_dir(".");
}

// Whether the run's log writer writes the database of the state
// directory, and a lock row through a connection of its own otherwise:
// both read files, so they run on the blocking pool.
struct WriterServesJob {
  std::shared_ptr<LogWriter> writer;
  std::optional<std::filesystem::path> state_dir;
  bool operator()() const { return same_file(lock_row_dir(state_dir).log_db(), writer->db_path()); }
};

struct LockRowJob {
  log::LockLogRow row;
  std::optional<std::filesystem::path> state_dir;
  void operator()() const {
    write_lock_log(row.execution_id, row.asset_name, row.attempt, row.outcome, row.timestamp, state_dir);
  }
};

bool stop_requested(const StopReceiver& stop) { return stop && stop->ready(); }

// The pause between lock attempts, ended early by the stop.
async::Task<void> pause_unless_stopped(std::chrono::seconds pause, StopReceiver* stop) {
  if (!*stop) {
    co_await async::sleep_for(pause);
    co_return;
  }
  std::vector<async::SelectEvent> events(2);
  events[0] = async::deadline_event(async::Clock::now() + pause);
  async::WatchReceiver<bool>* receiver = &**stop;
  events[1].ready = [receiver] { return receiver->ready(); };
  events[1].wait = [receiver] { return receiver->wait_ready(); };
  co_await async::select_ready(std::move(events));
}

// A sync that ran nothing: given up for its lock (or the stop).
sync::SyncExecutionResult skipped_sync(const std::string& asset_name, const std::string& owner_id) {
  sync::SyncExecutionResult skipped;
  skipped.execution_id = owner_id;
  skipped.asset_name = asset_name;
  skipped.success = true;
  return skipped;
}

struct ReleaseJob {
  std::shared_ptr<HeldLock> held;
  void operator()() const { held->release(); }
};

// One lock row: through the run's log writer when it writes the working
// directory's state directory's database, otherwise through a connection
// of its own.
async::Task<void> record_lock_row(std::shared_ptr<LogWriter> writer, log::LockLogRow row,
                                  std::optional<std::filesystem::path> state_dir) {
  bool through_writer = false;
  if (writer) {
    WriterServesJob serves{writer, state_dir};
    through_writer = co_await off_loop(std::move(serves));
  }
  if (through_writer) {
    std::vector<LogWriter::Entry> entries;
    entries.emplace_back(std::move(row));
    const auto written = co_await writer->write(std::move(entries));
    if (written && !written->front()) warn_lock_row_failed(written->front().error());
    co_return;
  }
  LockRowJob job{std::move(row), std::move(state_dir)};
  co_await off_loop(std::move(job));
}

// What a sync holds once its lock is taken: the lock (none: given up)
// and its connection's permit with a task slot (none without either).
struct Taken {
  std::shared_ptr<HeldLock> lock;
  std::optional<TaskHold> hold;
};

// Takes the lock with retries, as acquire_with_retry, handing the held
// lock over with what the task holds for its stages. Each attempt is made
// holding the connection's permit, then a task slot (the order of
// task_slots.hpp): the lock's lifetime starts when the stages can. An
// attempt never waits; when the lock is held elsewhere, both are given
// back before the pause, so that a sync waiting for another server's
// lock holds nothing.
async::Task<Expected<Taken, SyncError>> take_lock(std::shared_ptr<storage::SyncLock> sync_lock, std::string sync_ref,
                                                  std::string asset, LockSettings lock_settings, std::string owner_id,
                                                  std::shared_ptr<LogWriter> log_writer, StopReceiver stop,
                                                  std::optional<std::filesystem::path> state_dir,
                                                  std::shared_ptr<async::Semaphore> semaphore,
                                                  std::shared_ptr<async::Semaphore> task_slots) {
  const std::uint32_t max_attempts = lock_settings.max_attempts;
  for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
    std::optional<TaskHold> hold;
    if ((semaphore || task_slots) && !stop_requested(stop)) {
      hold = co_await hold_for_task(semaphore, task_slots, &stop);
    }
    if (stop_requested(stop)) {
      // The rows of the attempts made so far tell the story.
      log::info(kSyncLogTarget, "skipping sync, shutting down", {{"asset", asset}, {"sync_ref", sync_ref}});
      co_return Taken{};
    }
    AttemptJob job{sync_lock, sync_ref, lock_settings.ttl_secs, owner_id};
    Attempt taken = co_await off_loop(std::move(job));
    if (!taken) co_return fail(storage_to_sync_error(taken.error()));
    if (*taken) co_return Taken{std::move(taken).value(), std::move(hold)};
    hold.reset();  // nothing is held while the task waits
    const std::string now = platform::time::now_rfc3339();
    log::info(kSyncLogTarget, "lock held, waiting",
              {{"sync_ref", sync_ref},
               {"asset", asset},
               {"attempt", std::to_string(attempt)},
               {"max_attempts", std::to_string(max_attempts)}});
    if (attempt < max_attempts) {
      log::LockLogRow waiting{owner_id, asset, attempt, "waiting", now};
      co_await record_lock_row(log_writer, std::move(waiting), state_dir);
      co_await pause_unless_stopped(std::chrono::seconds(lock_settings.retry_interval_secs), &stop);
    }
  }
  log::warn(kSyncLogTarget, "skipping sync, lock unavailable",
            {{"asset", asset}, {"sync_ref", sync_ref}, {"attempts", std::to_string(max_attempts)}});
  log::LockLogRow skipped{owner_id, asset, max_attempts, "skipped", platform::time::now_rfc3339()};
  co_await record_lock_row(log_writer, std::move(skipped), state_dir);
  co_return Taken{};
}

// Whether the asset may be synced now: a halt or a suspension written
// since the sync was decided holds it back. A store call, on the
// blocking pool.
struct SuspensionJob {
  std::shared_ptr<storage::SuspendedStore> store;
  std::string asset;
  storage::Result<bool> operator()() const { return store->exists(asset); }
};

async::Task<void> notify_skip(std::shared_ptr<notify::Notifier> notifier, std::string asset_name) {
  notify::NotifyEvent event = notify::LockSkipped{asset_name, asset_name};
  auto sent = co_await notifier->notify(std::move(event));
  if (!sent) log::warn(kSyncLogTarget, "notification failed", {{"error", sent.error().display()}});
}

}  // namespace

SyncError storage_to_sync_error(const storage::StorageError& error) {
  // An I/O error keeps its own text (one "I/O error: " prefix, not two).
  if (error.code == storage::StorageError::Code::Io) return SyncError(error.io);
  return SyncError(IoError::other(error.display()));
}

void write_lock_log(const std::string& execution_id, const std::string& asset_name, std::uint32_t attempt,
                    const std::string& outcome, const std::string& timestamp,
                    const std::optional<std::filesystem::path>& state_dir) {
  const config::TarvDir dir = lock_row_dir(state_dir);
  auto store = log::LogStore::open(dir.log_db(), dir.logs_dir());
  if (!store) {
    log::warn(kSyncLogTarget, "failed to open log store for lock skip log", {{"error", store.error().display()}});
    return;
  }
  if (auto written = store->write_lock_row(log::LockLogRow{execution_id, asset_name, attempt, outcome, timestamp});
      !written) {
    warn_lock_row_failed(written.error());
  }
}

async::Task<Expected<bool, SyncError>> acquire_with_retry(std::shared_ptr<storage::SyncLock> sync_lock,
                                                          std::string sync_ref, std::string asset,
                                                          LockSettings lock_settings, std::string owner_id,
                                                          std::shared_ptr<LogWriter> log_writer, StopReceiver stop,
                                                          std::optional<std::filesystem::path> state_dir) {
  auto taken = co_await take_lock(std::move(sync_lock), std::move(sync_ref), std::move(asset), lock_settings,
                                  std::move(owner_id), std::move(log_writer), std::move(stop), std::move(state_dir),
                                  nullptr, nullptr);
  if (!taken) co_return fail(std::move(taken).error());
  if (!taken->lock) co_return false;
  taken->lock->forget();  // the caller gives it back by name and owner
  co_return true;
}

async::Task<SyncOutcome> resolve_and_sync(std::string asset_name, std::string compiled_yaml,
                                          std::shared_ptr<storage::SyncLock> sync_lock, LockSettings lock_settings,
                                          std::shared_ptr<notify::Notifier> notifier,
                                          std::shared_ptr<LogWriter> log_writer, StopReceiver stop,
                                          std::optional<std::filesystem::path> state_dir,
                                          std::shared_ptr<async::Semaphore> semaphore,
                                          std::shared_ptr<async::Semaphore> task_slots,
                                          std::shared_ptr<storage::SuspendedStore> suspended_store,
                                          std::shared_ptr<const PendingSuspensions> pending_suspensions) {
  auto asset = compile::read_compiled_asset(std::move(compiled_yaml));
  if (!asset) co_return fail(SyncError(SyncError::Code::ParseCompiledAsset, asset.error().display()));
  if (asset->spec.on_drift.empty()) {
    co_return fail(SyncError(SyncError::Code::SpecNotDefined, asset->metadata.name));
  }
  kind::SyncSpec spec = asset->spec.on_drift.front().sync;
  const std::string owner_id = sync::generate_uuid();

  std::shared_ptr<storage::SyncLock> lock = sync_lock;
  std::string sync_ref = asset_name;
  std::string lock_asset = asset_name;
  std::string lock_owner = owner_id;
  auto pool = blocking_pool_of(co_await async::asio::this_coro::executor);
  auto taken = co_await take_lock(std::move(lock), std::move(sync_ref), std::move(lock_asset), lock_settings,
                                  std::move(lock_owner), std::move(log_writer), stop, std::move(state_dir),
                                  std::move(semaphore), std::move(task_slots));
  if (!taken) {
    // The lock store failed (unwritable, unreadable, unreachable): that is
    // the server's trouble, not the asset's. Nothing ran: the sync is
    // given up as for a lock that stays taken, without notice or row.
    log::warn(kSyncLogTarget, "skipping sync, lock store failed",
              {{"asset", asset_name}, {"error", taken.error().display()}});
    co_return skipped_sync(asset_name, owner_id);
  }
  // From here on the lock goes back on every way out of this task.
  const DropOffLoop<HeldLock> held(std::move(taken->lock), pool);
  if (!held.get()) {
    if (notifier && !stop_requested(stop)) {
      std::string skipped_asset = asset_name;
      co_await notify_skip(std::move(notifier), std::move(skipped_asset));
    }
    co_return skipped_sync(asset_name, owner_id);
  }
  // Held through the stages.
  const std::optional<TaskHold> hold = std::move(taken->hold);
  bool give_up = stop_requested(stop);  // taken as the stop came: nothing starts after it
  if (!give_up && pending_suspensions && pending_suspensions->holds(asset_name)) {
    // Suspended by its own server since the sync was decided, the record
    // not stored yet: it holds all the same.
    log::info(kSyncLogTarget, "skipping sync, asset suspended", {{"asset", asset_name}});
    give_up = true;
  }
  if (!give_up && suspended_store) {
    SuspensionJob check{std::move(suspended_store), asset_name};
    const auto suspended = co_await off_loop(std::move(check));
    if (!suspended) {
      log::warn(kSyncLogTarget, "skipping sync, suspension check failed",
                {{"asset", asset_name}, {"error", suspended.error().display()}});
    } else if (*suspended) {
      log::info(kSyncLogTarget, "skipping sync, asset suspended", {{"asset", asset_name}});
    }
    give_up = !suspended || *suspended;
  }
  if (give_up) {
    ReleaseJob release{held.get()};
    co_await off_loop(std::move(release));
    co_return skipped_sync(asset_name, owner_id);
  }

  std::string name = asset->metadata.name;
  std::optional<std::vector<sync::Stage>> every_stage;
  auto ran = co_await sync::execute_sync_core(std::move(name), std::move(spec), std::move(every_stage));
  // Released by owner: a lock another process took after ours expired
  // stays in place.
  ReleaseJob release{held.get()};
  co_await off_loop(std::move(release));
  co_return ran;
}

async::Task<SyncTaskResult> run_sync_task(SyncTaskInput input) {
  std::string name = input.asset_name;
  auto outcome = co_await resolve_and_sync(std::move(name), std::move(input.compiled_yaml), std::move(input.sync_lock),
                                           input.lock_settings, std::move(input.notifier), std::move(input.log_writer),
                                           std::move(input.stop), std::move(input.state_dir),
                                           std::move(input.semaphore), std::move(input.task_slots),
                                           std::move(input.suspended_store), std::move(input.pending_suspensions));
  co_return SyncTaskResult(std::move(input.asset_name), std::move(outcome));
}

}  // namespace tarv::serve
