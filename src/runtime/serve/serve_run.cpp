#include "runtime/serve/serve_run.hpp"

#include <chrono>
#include <utility>

#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/async/stop.hpp"
#include "runtime/compile/compile.hpp"
#include "runtime/config/config.hpp"
#include "runtime/platform/process/process.hpp"
#include "runtime/platform/process/resource_limits.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/serve/stop_race.hpp"
#include "runtime/util/internal_failure.hpp"

namespace tarv::serve {

namespace {

struct StartArgs {
  std::string resources_dir;
  std::string target_dir;
  std::vector<std::string> selectors;
  std::optional<std::string> cache_dir;
  std::optional<std::string> project_dir;
};

struct Started {
  config::TarvConfig config;
  Controllers controllers;
  // Whether the controllers were let go: not when the stop came first.
  bool let_go = false;
};

Expected<config::TarvConfig, ServeError> load_serve_config(const std::optional<std::string>& project_dir) {
  auto config = config::load_config(project_dir.value_or("."));
  if (!config) return fail(ServeError::parse("failed to load config: " + config.error().display()));
  return std::move(config).value();
}

Expected<void, ServeError> compile_resources(const StartArgs& args, const config::TarvConfig& config) {
  log::info(kServeTarget, "compiling resources...");
  auto output = compile::compile(args.resources_dir, args.target_dir, config.export_config);
  if (!output) return fail(ServeError(output.error()));
  log::info(kServeTarget, "compiled",
            {{"nodes", std::to_string(output->graph.nodes.size())},
             {"edges", std::to_string(output->graph.edges.size())}});
  return {};
}

// Everything before the wait, on a blocking-pool thread: compilation may
// block on this runtime (dbt Cloud job mapping), and the stores and log
// stores are opened with blocking calls. Once `stop` is requested no
// controller is let go: those made already are handed back held at their
// start gate, for the run to stop as it stops any.
Expected<Started, ServeError> start_up(const StartArgs& args, const async::asio::any_io_executor& executor,
                                       const async::StopSource& stop) {
  auto config = TARV_TRY(load_serve_config(args.project_dir));
  TARV_TRY(compile_resources(args, config));
  auto inputs = TARV_TRY(load_controller_inputs(args.target_dir, args.selectors, config, args.cache_dir));
  if (stop.requested()) return fail(ServeError::parse("stopped during start-up"));
  auto controllers = TARV_TRY(spawn_controllers(executor, std::move(inputs), config, args.project_dir));
  if (stop.requested()) return Started{std::move(config), std::move(controllers), false};
  // Said as soon as they are started, then they are let go.
  log::info(kServeTarget, "started controllers, press Ctrl-C to stop",
            {{"controllers", std::to_string(controllers.handles.size())}});
  controllers.start_gate.send(true);
  return Started{std::move(config), std::move(controllers), true};
}

struct StartUpJob {
  StartArgs args;
  async::asio::any_io_executor executor;
  std::shared_ptr<async::StopSource> stop;
  Expected<Started, ServeError> operator()() const {
    // A stop request kills the child a start-up step is waiting for.
    const platform::process::StopCheckScope stoppable([stop = stop] { return stop->requested(); });
    return start_up(args, executor, *stop);
  }
};

// At the first stop signal: said, and the start-up is asked to stop (what
// it runs is stopped, and no controller is let go). Completes at the
// second.
async::Task<void> stop_start_up_at_signals(const StopSignals* signals, std::shared_ptr<async::StopSource> stop) {
  co_await wait_for_stop_signal(signals);
  log::info(kServeTarget, "received Ctrl-C, shutting down...");
  stop->request();
  co_await wait_for_stop_signal(signals, 2);
}

// The start-up's result; a first stop signal only stops it (its result
// still comes, within about a second, and the run stops what it made as it
// stops any), a second abandons it (nullopt): its result, whenever it
// comes, is dropped. Its failure, thrown or returned, ends the race at
// once.
async::Task<std::optional<Expected<Started, ServeError>>> start_up_until_second_signal(
    std::shared_ptr<async::BlockingPool> pool, StartUpJob job, const StopSignals* signals) {
  std::shared_ptr<async::StopSource> stop = job.stop;
  co_return co_await async::race_job(async::spawn_blocking(std::move(pool), std::move(job)),
                                     stop_start_up_at_signals(signals, std::move(stop)));
}

// Stops the controllers, gives back the sync locks still held or maybe
// stored (unless a second signal comes first), then gives the log writer its
// last attempt at what is still queued (a database held by another connection), within
// the grace period (without one, the store's busy time-out).
async::Task<void> stop_controllers(Controllers controllers, std::optional<std::uint64_t> grace,
                                   const StopSignals* signals) {
  // Controllers not let go yet (the stop came during the start-up) end at
  // once; the others see the shutdown.
  controllers.start_gate.close();
  controllers.shutdown.send(true);  // no receiver left is fine
  // From now on no controller waits for its rows: they stay queued.
  controllers.log_writer->release_waiters();
  std::function<bool()> second_signal = [signals] { return signals && signals->count() >= 2; };
  co_await await_controller_shutdown(std::move(controllers.handles), grace, second_signal);
  // Every lock still held or maybe stored, and those whose release failed
  // during the run, are given back (a few seconds at most).
  co_await unless_stop_signal(release_left_locks(std::move(controllers.sync_locks)), signals, 2);
  const std::chrono::milliseconds last_attempt =
      grace ? std::chrono::milliseconds(std::chrono::seconds(*grace))
            : std::chrono::milliseconds(log::LogStore::kBusyTimeoutMs);
  co_await controllers.log_writer->finish(last_attempt, std::move(second_signal));
}

// The run from its start-up to the end of the final export.
async::Task<Expected<void, ServeError>> run_until_stopped(StartArgs args, const StopSignals* signals) {
  auto executor = co_await async::asio::this_coro::executor;
  async::Runtime* runtime = async::Runtime::of(executor);
  std::string resources_dir = args.resources_dir;
  StartUpJob job{std::move(args), executor, std::make_shared<async::StopSource>()};
  const std::shared_ptr<async::StopSource> stop = job.stop;
  std::optional<Expected<Started, ServeError>> started;
  try {
    started = co_await start_up_until_second_signal(runtime->blocking(), std::move(job), signals);
  } catch (...) {
    // Once the signal has come the run succeeds whatever the start-up does.
    if (!stop->requested()) throw;
  }
  // Stopped before it started anything: a start-up that failed after the
  // signal (the child it ran was killed) or was abandoned at the second.
  if (stop->requested() && (!started || !*started)) co_return Expected<void, ServeError>();
  if (!*started) co_return fail(std::move(*started).error());
  Started run = std::move(*started).value();

  if (!stop->requested()) {
    co_await wait_for_stop_signal(signals);
    log::info(kServeTarget, "received Ctrl-C, shutting down...");
  }
  co_await stop_controllers(std::move(run.controllers), run.config.termination_grace_period_seconds, signals);
  // No controller worked when the stop came during the start-up: there is
  // nothing new to export. Without an export configured there is nothing
  // to abandon (and no WARN that says so) after a second signal.
  if (run.let_go && run.config.export_config) {
    co_await export_unless_stopped(run_final_export(run.config, std::move(resources_dir)), signals);
  }
  co_return Expected<void, ServeError>();
}

// At the second stop signal every blocking job of the run is told to stop
// (see async::BlockingPool): a lock, readiness or suspension request to a
// bucket, a lock row, a child process waited for on the pool. They end
// within about a second, so neither the run's unwinding nor the runtime's
// shutdown after it waits for them. The first signal stops none of them:
// the syncs it lets finish still give their locks back. Never completes
// by itself; the run's end cancels it.
async::Task<void> stop_blocking_work_at_second_signal(const StopSignals* signals,
                                                      std::shared_ptr<async::BlockingPool> pool) {
  co_await wait_for_stop_signal(signals, 2);
  log::debug(kServeTarget, "second stop signal: stopping blocking work");
  pool->request_stop();
  co_await async::sleep_until(async::Clock::time_point::max());
}

}  // namespace

async::Task<Expected<void, ServeError>> serve(std::string resources_dir, std::string target_dir,
                                              std::vector<std::string> selectors,
                                              std::optional<std::string> cache_dir,
                                              std::optional<std::string> project_dir, const StopSignals* signals) {
  const platform::process::RaisedDescriptorLimit raised_for_the_run;
  auto executor = co_await async::asio::this_coro::executor;
  async::Runtime* runtime = async::Runtime::of(executor);
  if (!runtime) throw InternalFailure("serve must run on an async runtime");
  StartArgs args{std::move(resources_dir), std::move(target_dir), std::move(selectors), std::move(cache_dir),
                 std::move(project_dir)};
  auto ended = co_await async::race_job(run_until_stopped(std::move(args), signals),
                                        stop_blocking_work_at_second_signal(signals, runtime->blocking()));
  if (!ended) throw InternalFailure("the stop of the blocking work ended the serve run");
  co_return std::move(*ended);
}

}  // namespace tarv::serve
