// Starting the controllers of a serve run and waiting for them to stop.
// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Under the sanitizers at -O1, g++ 12 reports a false maybe-uninitialized
// on the error held in an optional controller outcome.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <chrono>
#include <functional>
#include <iterator>
#include <utility>

#include "runtime/async/detached.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/config/config.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/notify/slack.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/task_slots.hpp"
#include "runtime/storage/local_readiness_store.hpp"
#include "runtime/storage/local_suspended_store.hpp"
#include "runtime/storage/local_sync_lock.hpp"
#include "runtime/storage/remote_store.hpp"

namespace tarv::serve {

namespace {

// The run's one log writer, on the state directory's "logs.db" and "logs".
Expected<std::shared_ptr<LogWriter>, ServeError> open_log_writer(const config::TarvDir& state,
                                                                 const async::asio::any_io_executor& executor) {
  auto store = log::LogStore::open(state.log_db(), state.logs_dir());
  // Most often the state directory is missing: the log error names it.
  if (!store) return fail(ServeError(ServeError::Code::LogStore, store.error().display()));
  async::Runtime* runtime = async::Runtime::of(executor);
  auto pool = runtime ? runtime->blocking() : std::make_shared<async::BlockingPool>(1);
  return std::make_shared<LogWriter>(std::move(store).value(), state.log_db(), std::move(pool));
}

LockSettings lock_settings_of(const config::TarvConfig& config) {
  return LockSettings{config.lock_ttl_seconds, config.lock_retry_interval_seconds, config.lock_retry_max_attempts};
}

void report_outcome(const async::Completion<ControllerOutcome>& completion) {
  const auto& outcome = *completion.outcome;
  if (!outcome) {
    log::error(kServeTarget, "controller task panicked", {{"error", outcome.error().message}});
  } else if (!*outcome) {
    log::error(kServeTarget, "controller error", {{"error", outcome->error().display()}});
  }
}

// How long a cancelled controller gets to unwind (its tasks are cancelled
// with it and a blocking job it waits on is left to finish on its own).
constexpr std::chrono::seconds kUnwindLimit{5};
// How often the wait for a controller looks at its end, its deadline and
// the hurry request.
constexpr std::chrono::milliseconds kShutdownPoll{50};

enum class ControllerWait { Ended, DeadlinePassed, Hurried };

async::Task<ControllerWait> wait_for_controller(async::TaskSet<ControllerOutcome>* handle,
                                                std::optional<std::uint64_t> grace,
                                                const std::function<bool()>& hurried) {
  std::optional<async::Clock::time_point> deadline;
  if (grace) deadline = async::Clock::now() + std::chrono::seconds(*grace);
  for (;;) {
    if (handle->ready()) co_return ControllerWait::Ended;
    if (hurried && hurried()) co_return ControllerWait::Hurried;
    if (deadline && async::Clock::now() >= *deadline) co_return ControllerWait::DeadlinePassed;
    co_await async::sleep_for(kShutdownPoll);
  }
}

// Cancels a controller and gives it until `unwound_by` to unwind; its
// outcome is dropped either way. The hurry request (the second stop
// signal) ends the wait at once: true then.
async::Task<bool> abort_controller(async::TaskSet<ControllerOutcome>* handle, async::Clock::time_point unwound_by,
                                   const std::function<bool()>& hurried) {
  handle->cancel_all();
  while (!handle->ready() && async::Clock::now() < unwound_by) {
    if (hurried && hurried()) co_return true;
    co_await async::sleep_for(kShutdownPoll);
  }
  co_return false;
}

// The second stop signal: every controller still running is cancelled at
// once, and all of them together get one unwind limit.
async::Task<void> abort_all(std::vector<ControllerHandle>::iterator first, std::vector<ControllerHandle>::iterator last) {
  std::size_t running = 0;
  for (auto it = first; it != last; ++it) {
    if ((*it)->ready()) continue;
    (*it)->cancel_all();
    ++running;
  }
  log::warn(kServeTarget, "received a second stop signal, aborting controller", {{"controllers", std::to_string(running)}});
  const auto unwound_by = async::Clock::now() + kUnwindLimit;
  for (auto it = first; it != last; ++it) {
    while (!(*it)->ready() && async::Clock::now() < unwound_by) co_await async::sleep_for(kShutdownPoll);
  }
}

}  // namespace

std::atomic<void (*)()> test_hook_before_controllers_start{nullptr};

Expected<BackendStores, ServeError> build_backend_stores(const config::TarvConfig& config) {
  const std::string& type = config.backend.type;
  if (type == "local") {
    const config::TarvDir state(config.tarv_dir);
    return BackendStores{std::make_shared<storage::LocalSyncLock>(state.locks_dir()),
                         std::make_shared<storage::LocalSuspendedStore>(state.suspended_dir()),
                         std::make_shared<storage::LocalReadinessStore>(state.readiness_dir())};
  }
  if (type == "s3" || type == "gcs") {
    auto store = storage::create_remote_store(config.backend);
    if (!store) return fail(ServeError(store.error()));
    return BackendStores{*store, *store, *store};
  }
  return fail(ServeError::parse("unknown backend type: " + type));
}

std::shared_ptr<notify::Notifier> build_notifier(const std::optional<std::string>& project_dir) {
  if (!project_dir) return nullptr;
  auto config = config::load_config(*project_dir);
  if (!config || !config->notify.slack) return nullptr;
  return std::make_shared<notify::SlackNotifier>(config->notify.slack->channel);
}

std::optional<SlackStartNote> slack_start_note(const config::TarvConfig& config,
                                               const std::optional<std::string>& project_dir, bool has_notifier) {
  constexpr const char* kOff = "slack notifications are off";
  if (!config.notify.slack) return std::nullopt;
  if (!project_dir) return SlackStartNote{kOff, "serve was given no project_dir"};
  if (!has_notifier)
    return SlackStartNote{kOff, "the tarv.yaml of project_dir could not be read again or no longer configures "
                                "notify.slack"};
  auto token = notify::bot_token_note();
  if (!token) return std::nullopt;
  return SlackStartNote{token->still_posted ? "slack notifications are posted with an empty token" : kOff,
                        std::move(token->text)};
}

Expected<Controllers, ServeError> spawn_controllers(async::asio::any_io_executor executor,
                                                    std::vector<ControllerInput> inputs,
                                                    const config::TarvConfig& config,
                                                    const std::optional<std::string>& project_dir) {
  std::shared_ptr<notify::Notifier> notifier = build_notifier(project_dir);
  if (auto note = slack_start_note(config, project_dir, notifier != nullptr)) {
    log::info(kServeTarget, note->message, {{"reason", note->reason}});
  }
  auto stores = TARV_TRY(build_backend_stores(config));
  auto sync_locks = std::make_shared<ReleaseRetryingLock>(std::move(stores.sync_lock));
  stores.sync_lock = sync_locks;
  auto log_writer = TARV_TRY(open_log_writer(config::TarvDir(config.tarv_dir), executor));
  // Read once for every controller: each restores the part it needs.
  auto restored = std::make_shared<const RestoredReadiness>(read_readiness(*stores.readiness_store));
  // One set for the whole run: a connection's limit (DuckDB's one query at
  // a time) holds across components.
  auto semaphores = std::make_shared<const Semaphores>(server_connection_semaphores(inputs));

  auto task_slots = make_task_slots();
  if (auto* hold = test_hook_before_controllers_start.load()) hold();
  Controllers controllers{async::WatchSender<bool>(executor, false), {}, log_writer,
                          async::WatchSender<bool>(executor, false), sync_locks};
  controllers.handles.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    ControllerSetup setup{std::move(inputs[i]),
                          stores.sync_lock,
                          stores.suspended_store,
                          stores.readiness_store,
                          restored,
                          notifier,
                          log_writer,
                          config.max_evaluate_concurrency,
                          config.max_sync_concurrency,
                          lock_settings_of(config),
                          controllers.start_gate.subscribe(),
                          semaphores,
                          task_slots};
    auto handle = std::make_unique<async::TaskSet<ControllerOutcome>>(executor);
    handle->spawn("controller " + std::to_string(i), run_controller(std::move(setup), controllers.shutdown.subscribe()));
    controllers.handles.push_back(std::move(handle));
  }
  async::spawn_detached(executor, retry_releases_until_stop(sync_locks, controllers.shutdown.subscribe()));
  return controllers;
}

async::Task<void> await_controller_shutdown(std::vector<ControllerHandle> handles,
                                            std::optional<std::uint64_t> grace_seconds,
                                            std::function<bool()> hurried) {
  for (auto it = handles.begin(); it != handles.end(); ++it) {
    const ControllerWait waited = co_await wait_for_controller(it->get(), grace_seconds, hurried);
    if (waited == ControllerWait::Ended) {
      report_outcome(co_await (*it)->next());
    } else if (waited == ControllerWait::DeadlinePassed) {
      log::warn(kServeTarget, "controller did not shut down within timeout, aborting",
                {{"timeout", std::to_string(*grace_seconds) + "s"}});
      if (co_await abort_controller(it->get(), async::Clock::now() + kUnwindLimit, hurried)) {
        // No more waiting for this one (cancelled already); the rest are
        // cancelled now.
        co_await abort_all(std::next(it), handles.end());
        co_return;
      }
    } else {
      co_await abort_all(it, handles.end());
      co_return;
    }
  }
}

}  // namespace tarv::serve
