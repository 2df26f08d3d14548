// The serve run: compile, start one controller per component of the
// selected assets, wait for Ctrl-C (or SIGTERM), stop the controllers
// within the grace period and run the final export of the log tables.
//
//   start-up   load_config, compile (on the blocking pool, so that the
//              dbt Cloud job mapping may block on this runtime),
//              load_controller_inputs, spawn_controllers; any failure
//              ends the run before a controller exists. A stop signal
//              here stops the start-up (the child a start-up step runs,
//              dbt compile, is killed; a request ends within about a
//              second) and the run ends successfully once it has: no
//              controller is let go, and those made already end at once
//              through the ordinary stop. A second signal abandons the
//              start-up
//   running    controllers work; serve waits for the stop signal
//   stopping   true on the shutdown channel, controllers awaited in
//              input order, each within its own grace deadline; a
//              second stop signal cancels every controller still running;
//              then every sync lock the run holds or may have stored is
//              given back by owner, within a few seconds whatever the
//              store does
//   export     run_final_export when "tarv.yaml" has an export section
//              (abandoned on a second stop signal, whatever the warehouse
//              client answers meanwhile)
// Once the signal has come the run always succeeds: controller and
// export failures are only logged.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/error.hpp"
#include "runtime/serve/lock_release_retry.hpp"
#include "runtime/serve/log_writer.hpp"
#include "runtime/serve/stop_signals.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::config { struct TarvConfig; }
namespace tarv::notify { class Notifier; }
namespace tarv::storage {
class ReadinessStore;
class SuspendedStore;
class SyncLock;
}  // namespace tarv::storage

namespace tarv::serve {

inline constexpr const char* kServeTarget = "tarv_core::runtime::serve";

// The whole run (see above). Must run on an executor of an async::Runtime
// of its own: a second stop signal stops that runtime's blocking work for
// good (lock and store requests, lock rows, children waited for on the
// pool end within about a second), so that its shutdown waits for none.
// `signals` is the caller's SIGINT/SIGTERM handling, installed before the
// runtime was made so that no signal of the call escapes it, and kept
// until the runtime is shut down; a signal it counts already (one the
// host caught, say) is the first stop. nullptr when it could not be
// installed: then the run stops as soon as it can.
async::Task<Expected<void, ServeError>> serve(std::string resources_dir, std::string target_dir,
                                              std::vector<std::string> selectors,
                                              std::optional<std::string> cache_dir,
                                              std::optional<std::string> project_dir, const StopSignals* signals);

// The three store handles every controller shares.
struct BackendStores {
  std::shared_ptr<storage::SyncLock> sync_lock;
  std::shared_ptr<storage::SuspendedStore> suspended_store;
  std::shared_ptr<storage::ReadinessStore> readiness_store;
};

// The stores of the configured back end, by its `type` compared exactly:
// "local" (the state directory's "locks", "suspended", "readiness";
// nothing is created), "s3" or "gcs" (one remote store for all three;
// its failure is ServeError::Storage); any other type is
// ServeError::Parse "unknown backend type: {}". Blocking.
Expected<BackendStores, ServeError> build_backend_stores(const config::TarvConfig& config);

// The Slack notifier when `project_dir` is given and its "tarv.yaml"
// configures notify.slack; otherwise (also when that file does not load)
// none, silently.
std::shared_ptr<notify::Notifier> build_notifier(const std::optional<std::string>& project_dir);

// What a run whose configuration `config` (read from `project_dir`, or
// "." without one) has a slack section under notify says once at
// start-up, given whether build_notifier made a notifier: that notices
// are off and why (no project_dir, a second read of its "tarv.yaml" that
// failed, or a SLACK_BOT_TOKEN that cannot carry them), or that they go
// out with an empty token. Nothing when they go out as configured or none
// are configured. Never quotes the token. The run logs it at INFO with
// the note's message and `reason`.
struct SlackStartNote {
  std::string message;  // "slack notifications are off", ...
  std::string reason;
};
std::optional<SlackStartNote> slack_start_note(const config::TarvConfig& config,
                                               const std::optional<std::string>& project_dir, bool has_notifier);

using ControllerOutcome = Expected<void, ServeError>;

// One started controller task (a set of exactly one task, which lets it
// be awaited with a deadline and cancelled).
using ControllerHandle = std::unique_ptr<async::TaskSet<ControllerOutcome>>;

struct Controllers {
  async::WatchSender<bool> shutdown;    // the only sender; true stops every controller
  std::vector<ControllerHandle> handles;  // in input order
  std::shared_ptr<LogWriter> log_writer;  // shared by every controller
  // Every controller waits for a send on this before it starts working;
  // closed without one (the run stopped during its start-up), they end at
  // once without having worked.
  async::WatchSender<bool> start_gate;
  // The run's lock store, which gives back the locks whose release failed
  // (see ReleaseRetryingLock): tried every few seconds until the
  // shutdown; when the controllers have stopped, it gives back every lock
  // still held or maybe stored.
  std::shared_ptr<ReleaseRetryingLock> sync_locks;
};

// Builds the notifier, the stores and the connection semaphores of all
// inputs (one set for the run), opens the run's one log store (the
// state directory's "logs.db" and "logs"; a failure is ServeError::Parse
// "failed to open log store: {}") as the log writer every controller
// writes through, and only then starts one run_controller task per input
// on `executor`, so a failure starts none. Blocking.
Expected<Controllers, ServeError> spawn_controllers(async::asio::any_io_executor executor,
                                                    std::vector<ControllerInput> inputs,
                                                    const config::TarvConfig& config,
                                                    const std::optional<std::string>& project_dir);

// Test-only: when set, spawn_controllers calls it on the start-up's
// thread after the task slots are made and before any controller is
// started, so that a test can hold the start-up there and send stop
// signals across that moment. Nothing outside tests sets it; unset it
// costs one load per run.
extern std::atomic<void (*)()> test_hook_before_controllers_start;

// Awaits the handles one after another after the shutdown was sent. With
// a grace period each controller gets the whole period from the moment
// its own wait starts; one that outlives it is logged (WARN "controller
// did not shut down within timeout, aborting") and cancelled; it gets a
// few seconds to unwind and is then left behind. Once `hurried` returns
// true (it is asked about every 50 ms), every controller still running is
// cancelled at once (one WARN "received a second stop signal, aborting
// controller" with field `controllers`, their number) and all of them
// together get those few seconds, once: the wait ends within them
// however many controllers there are. Errors and abnormal ends are logged as ERROR "controller error"
// / "controller task panicked".
async::Task<void> await_controller_shutdown(std::vector<ControllerHandle> handles,
                                            std::optional<std::uint64_t> grace_seconds,
                                            std::function<bool()> hurried = {});

// The export at the end of a run, when the configuration has an export
// section: every log table, no interval check, the results logged. Never
// fails; a log store or connection failure is one WARN and no export.
async::Task<void> run_final_export(config::TarvConfig config, std::string resources_dir);

}  // namespace tarv::serve
