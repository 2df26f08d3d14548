// The controller loop: start what the state allows, wait for the first of
// timer / finished evaluation / finished sync / shutdown, apply it.
// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/serve/controller.hpp"

#include <atomic>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/select.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/notify/notifier.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/serve/off_loop.hpp"
#include "runtime/serve/suspension_write.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::serve {

namespace {

namespace asio = async::asio;

asio::any_io_executor task_executor(const asio::any_io_executor& own) {
  if (auto* runtime = async::Runtime::of(own)) return runtime->executor();
  return own;
}

auto read_readiness_job(std::shared_ptr<storage::ReadinessStore> store) {
  return [store = std::move(store)] { return read_readiness(*store); };
}

auto semaphores_job(std::vector<AssetEntry> assets) {
  return [assets = std::move(assets)] { return build_connection_semaphores(assets); };
}

// The assets that may need a connection semaphore: those with a connection.
std::vector<AssetEntry> assets_with_connection(const std::vector<AssetEntry>& assets) {
  std::vector<AssetEntry> out;
  for (const auto& a : assets) {
    if (a.has_connection) out.push_back(a);
  }
  return out;
}

// Only the component's own entries are written back: another component's
// entry restored at start-up may be older than what its own controller
// writes, and must not overwrite it.
auto persist_job(std::shared_ptr<ServeState> state, std::shared_ptr<storage::ReadinessStore> store) {
  return [state = std::move(state), store = std::move(store)] {
    auto written = store->write_all(state->own_readiness());
    if (!written) log::warn(kControllerTarget, "failed to persist readiness", {{"error", written.error().display()}});
  };
}

auto evaluate_job(std::shared_ptr<ServeState> state, NotifyTarget notify,
                  std::vector<async::Completion<EvaluateTaskResult>> done) {
  return [state = std::move(state), notify = std::move(notify), done = std::move(done)]() mutable {
    handle_evaluate_completions(*state, std::move(done), notify);
  };
}

// Every evaluation that has finished by now: they are applied together,
// so that their rows go to the log writer at once.
std::vector<async::Completion<EvaluateTaskResult>> finished_evaluations(EvaluateTasks& evaluations) {
  std::vector<async::Completion<EvaluateTaskResult>> out;
  while (auto done = evaluations.try_next()) out.push_back(std::move(*done));
  return out;
}

auto sync_job(std::shared_ptr<ServeState> state, async::Completion<SyncTaskResult> done) {
  return [state = std::move(state), done = std::move(done)]() mutable { handle_sync_completion(*state, std::move(done)); };
}

// The writes of suspension records: one job at a time.
using SuspensionWrites = async::TaskSet<std::vector<SuspensionWrite>>;

// The job runs under a stop check of its own: once `stop` is set (the
// controller stops) a request under way ends within about a second and
// no other is made, so the job never holds a stop up.
auto suspension_write_job(std::shared_ptr<storage::SuspendedStore> store, std::vector<SuspendedInfo> records,
                          std::shared_ptr<const std::atomic<bool>> stop) {
  return [store = std::move(store), records = std::move(records), stop = std::move(stop)] {
    const async::StopCheckScope stoppable([stop] { return stop->load(); });
    return write_suspensions(*store, records);
  };
}

async::Task<std::vector<SuspensionWrite>> write_suspensions_off_loop(std::shared_ptr<storage::SuspendedStore> store,
                                                                     std::vector<SuspendedInfo> records,
                                                                     std::shared_ptr<const std::atomic<bool>> stop) {
  auto job = suspension_write_job(std::move(store), std::move(records), std::move(stop));
  co_return co_await off_loop(std::move(job));
}

auto finish_writes_job(std::shared_ptr<ServeState> state, NotifyTarget notify, std::vector<SuspensionWrite> written) {
  return [state = std::move(state), notify = std::move(notify), written = std::move(written)] {
    handle_suspension_writes(*state, written, notify);
  };
}

// The last write of a controller, awaited (under the blocking pool's stop
// only), and what it found applied.
auto last_suspension_write_job(std::shared_ptr<ServeState> state, std::shared_ptr<storage::SuspendedStore> store,
                               NotifyTarget notify, std::vector<SuspendedInfo> records) {
  return [state = std::move(state), store = std::move(store), notify = std::move(notify),
          records = std::move(records)] { handle_suspension_writes(*state, write_suspensions(*store, records), notify); };
}

// Set when the controller's frame goes, also when its task is cancelled.
struct SetOnExit {
  std::shared_ptr<std::atomic<bool>> flag;
  ~SetOnExit() { flag->store(true); }
};

enum LoopEvent : std::size_t { kTimer = 0, kEvaluation = 1, kSync = 2, kSuspensionWrite = 3, kShutdown = 4 };

// The five events of one wait, in the order the random start cycles
// through; a task set without tasks is left out of the wait.
std::vector<async::SelectEvent> loop_events(const ServeState& state, EvaluateTasks& evaluations, SyncTasks* syncs,
                                            SuspensionWrites* writes, async::WatchReceiver<bool>& shutdown) {
  std::vector<async::SelectEvent> events(5);
  events[kTimer] = async::deadline_event(state.next_due_instant());
  if (!evaluations.empty()) {
    events[kEvaluation].ready = [&evaluations] { return evaluations.ready(); };
    events[kEvaluation].wait = [&evaluations] { return evaluations.wait_ready(); };
  }
  if (syncs && !syncs->empty()) {
    events[kSync].ready = [syncs] { return syncs->ready(); };
    events[kSync].wait = [syncs] { return syncs->wait_ready(); };
  }
  if (writes && !writes->empty()) {
    events[kSuspensionWrite].ready = [writes] { return writes->ready(); };
    events[kSuspensionWrite].wait = [writes] { return writes->wait_ready(); };
  }
  events[kShutdown].ready = [&shutdown] { return shutdown.ready(); };
  events[kShutdown].wait = [&shutdown] { return shutdown.wait_ready(); };
  return events;
}

}  // namespace

RestoredReadiness read_readiness(const storage::ReadinessStore& store) {
  RestoredReadiness out{store.read_all(), 0};
  if (out.entries) {
    for (const auto& [name, value] : *out.entries) out.ready += value ? 1 : 0;
  }
  return out;
}

void restore_component_readiness(ServeState& state, const ControllerInput& input, const RestoredReadiness& restored) {
  if (!restored.entries) {
    log::warn(kControllerTarget, "failed to restore readiness, starting fresh",
              {{"error", restored.entries.error().display()}});
    return;
  }
  const auto& all = *restored.entries;
  if (all.empty()) return;
  std::map<std::string, bool> mine;
  auto take = [&](const std::string& name) {
    if (auto it = all.find(name); it != all.end()) mine.insert(*it);
  };
  for (const auto& asset : input.assets) take(asset.name);
  for (const auto& edge : input.edges) {
    take(edge.from);
    take(edge.to);
  }
  state.restore_readiness(mine);
  log::info(kControllerTarget, "restored readiness from previous run", {{"count", std::to_string(restored.ready)}});
}

namespace {

// The steps of a controller beyond its loop, each a coroutine of its own,
// so that what one step holds lives only while it runs: a server keeps
// one controller frame for each of its (possibly many thousand)
// components.

// Past the start gate, readiness restored, assets registered; the
// connection semaphores (the run's, else the component's own). None when
// the gate closed without opening: the run stopped before it let the
// controllers go.
async::Task<std::shared_ptr<const Semaphores>> start_controller(std::shared_ptr<ServeState> state, ControllerSetup* setup) {
  if (setup->start_gate) {
    co_await setup->start_gate->wait_ready();
    const bool opened = setup->start_gate->take() == async::WatchEvent::Changed;
    setup->start_gate.reset();
    if (!opened) co_return nullptr;
  }
  if (setup->restored) {
    restore_component_readiness(*state, setup->input, *setup->restored);
  } else {
    // Only the store is read on the pool: a cancelled wait leaves the job
    // running there, and the setup goes with this frame.
    auto read = read_readiness_job(setup->readiness_store);
    const RestoredReadiness restored = co_await off_loop(std::move(read));
    restore_component_readiness(*state, setup->input, restored);
  }
  state->register_assets(setup->input.assets);
  if (setup->semaphores) co_return setup->semaphores;
  Semaphores semaphores;
  if (auto connected = assets_with_connection(setup->input.assets); !connected.empty()) {
    auto make_semaphores = semaphores_job(std::move(connected));
    semaphores = co_await off_loop(std::move(make_semaphores));
  }
  co_return std::make_shared<const Semaphores>(std::move(semaphores));
}

// Every evaluation that has finished by now: rows, then the state.
async::Task<void> apply_evaluations(std::shared_ptr<ServeState> state, EvaluateTasks* evaluations,
                                    std::shared_ptr<LogWriter> writer, NotifyTarget notify) {
  auto done = finished_evaluations(*evaluations);
  if (done.empty()) co_return;
  LogRows rows = evaluation_rows(done);
  co_await write_log_rows(std::move(writer), std::move(rows));
  auto apply = evaluate_job(std::move(state), std::move(notify), std::move(done));
  co_await off_loop(std::move(apply));
}

// Starts writing the suspension records that are due (new suspensions at
// once, those the store refused again a while after), unless a write is
// under way; the loop goes on meanwhile.
void start_suspension_writes(ServeState& state, std::unique_ptr<SuspensionWrites>& writes,
                             const asio::any_io_executor& executor,
                             const std::shared_ptr<storage::SuspendedStore>& store,
                             const std::shared_ptr<std::atomic<bool>>& stop) {
  if (writes && !writes->empty()) return;
  auto records = state.take_due_suspensions();
  if (records.empty()) return;
  if (!writes) writes = std::make_unique<SuspensionWrites>(executor);
  writes->spawn("suspensions", write_suspensions_off_loop(store, std::move(records), stop));
}

// The end of that write: those stored now are announced, the others due
// again a while after it. A job that ended abnormally stored none.
async::Task<void> apply_suspension_writes(std::shared_ptr<ServeState> state, SuspensionWrites* writes,
                                          NotifyTarget notify) {
  auto done = writes->try_next();
  if (!done) co_return;
  std::vector<SuspensionWrite> written;
  if (done->outcome && *done->outcome) written = std::move(**done->outcome);
  auto finish = finish_writes_job(std::move(state), std::move(notify), std::move(written));
  co_await off_loop(std::move(finish));
}

// A finished sync: rows, then the state.
async::Task<void> record_sync(std::shared_ptr<ServeState> state, async::Completion<SyncTaskResult> done,
                              std::shared_ptr<LogWriter> writer) {
  LogRows rows = sync_rows(done);
  co_await write_log_rows(std::move(writer), std::move(rows));
  auto apply = sync_job(std::move(state), std::move(done));
  co_await off_loop(std::move(apply));
}

// The next finished sync, if any, recorded.
async::Task<void> apply_sync(std::shared_ptr<ServeState> state, SyncTasks* syncs, std::shared_ptr<LogWriter> writer) {
  auto done = syncs->try_next();
  if (!done) co_return;
  co_await record_sync(std::move(state), std::move(*done), std::move(writer));
}

// Every running sync, waited for and recorded as any other: what it ran
// and changed is in the log. No evaluation follows (the check after it is
// left to the next run).
async::Task<void> drain_syncs(std::shared_ptr<ServeState> state, SyncTasks* syncs, std::shared_ptr<LogWriter> writer) {
  log_draining(*syncs);
  while (!syncs->empty()) {
    co_await syncs->wait_ready();
    auto done = syncs->try_next();
    if (!done) continue;
    report_shutdown_failure(*done);
    co_await record_sync(state, std::move(*done), writer);
  }
}

// The shutdown sequence after the evaluations were dropped. The
// suspensions decided while the running syncs were waited for are
// written once and announced when stored, as one decided in the loop is.
async::Task<void> finish_controller(std::shared_ptr<ServeState> state, SyncTasks* syncs,
                                    std::shared_ptr<LogWriter> writer, NotifyTarget notify,
                                    std::shared_ptr<storage::SuspendedStore> suspended_store,
                                    std::shared_ptr<storage::ReadinessStore> readiness_store) {
  if (syncs) co_await drain_syncs(state, syncs, std::move(writer));
  if (auto records = state->take_new_suspensions(); !records.empty()) {
    auto write = last_suspension_write_job(state, std::move(suspended_store), std::move(notify), std::move(records));
    co_await off_loop(std::move(write));
  }
  auto persist = persist_job(std::move(state), std::move(readiness_store));
  co_await off_loop(std::move(persist));
}

}  // namespace

async::Task<Expected<void, ServeError>> run_controller(ControllerSetup setup, async::WatchReceiver<bool> shutdown) {
  const auto executor = task_executor(co_await asio::this_coro::executor);
  auto state = std::make_shared<ServeState>(setup.input.edges, setup.suspended_store);
  auto evaluations = std::make_unique<EvaluateTasks>(executor);
  std::unique_ptr<SyncTasks> syncs;  // made for the first sync
  std::unique_ptr<SuspensionWrites> suspension_writes;  // made for the first write again
  const SetOnExit stop_writes{std::make_shared<std::atomic<bool>>(false)};
  const std::shared_ptr<const Semaphores> semaphores = co_await start_controller(state, &setup);
  if (!semaphores) co_return Expected<void, ServeError>{};
  // The texts move to where the tasks are started from; the rest of the
  // input has served its purpose.
  CompiledByAsset compiled;
  for (auto& asset : setup.input.assets) compiled.emplace(std::move(asset.name), std::move(asset.compiled_yaml));
  setup.input.assets = {};
  setup.input.edges = {};

  // Cache-write spells belong to this run: its assets' files are this
  // controller's alone.
  const auto cache_spells = std::make_shared<CacheWriteSpells>();
  const NotifyTarget notify{setup.notifier, executor};
  const SyncSpawnContext sync_context{setup.max_sync_concurrency, &compiled,   setup.sync_lock,       setup.notifier,
                                      semaphores.get(),           setup.lock_settings, setup.log_writer,
                                      setup.input.state_dir,      &shutdown,           setup.task_slots,
                                      setup.suspended_store,      state->pending_suspensions()};
  for (;;) {
    spawn_evaluates(*state, *evaluations, compiled, setup.input.evaluate_cache_dir, setup.input.state_dir,
                    setup.max_evaluate_concurrency, *semaphores, setup.task_slots, cache_spells);
    if (!state->sync_queue().empty()) {
      if (!syncs) syncs = std::make_unique<SyncTasks>(executor);
      spawn_syncs(*state, *syncs, sync_context);
    }
    // A suspension the last step decided is written from here on, beside
    // the loop; so is one due to be written again.
    if (state->suspension_write_due())
      start_suspension_writes(*state, suspension_writes, executor, setup.suspended_store, stop_writes.flag);
    auto events = loop_events(*state, *evaluations, syncs.get(), suspension_writes.get(), shutdown);
    const std::size_t event = co_await async::select_ready(std::move(events));
    if (event == kShutdown) break;
    if (event == kTimer) {
      // A write that fell due is started by the next pass; an evaluation
      // due as well is the timer step after it.
      if (!state->suspension_write_due()) state->enqueue_due();
    } else if (event == kEvaluation) {
      co_await apply_evaluations(state, evaluations.get(), setup.log_writer, notify);
    } else if (event == kSync) {
      co_await apply_sync(state, syncs.get(), setup.log_writer);
    } else {
      co_await apply_suspension_writes(state, suspension_writes.get(), notify);
    }
  }

  log::info(kControllerTarget, "shutting down controller");
  evaluations.reset();  // cancels the running evaluations; their outcomes are never seen
  // A suspension write under way ends within about a second, unseen: a
  // suspension it did not store ends with the server.
  stop_writes.flag->store(true);
  suspension_writes.reset();
  co_await finish_controller(state, syncs.get(), setup.log_writer, notify, setup.suspended_store,
                             setup.readiness_store);
  co_return Expected<void, ServeError>{};
}

}  // namespace tarv::serve
