/*
 * Tests the serve controller three ways. It runs the whole controller on a two-worker runtime in a
 * serve directory, with in-memory readiness and suspended stores and a recording notifier. It
 * drives the completion handlers and log-row functions directly against a ServeState and an
 * io_context. It checks how connection semaphores are shared among assets. End-to-end tests
 * observe only outside effects: captured log events, row counts read from the SQLite log database,
 * marker files that commands touch, and what was written to the readiness store. Harness::start
 * must come before stop; stop sends true on the shutdown watch and waits on the controller's
 * future.
 */
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>

#include "runtime/async/runtime.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/notify/notifier.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/storage/local_sync_lock.hpp"
#include "runtime/sync/error.hpp"
#include "support/compiled_target.hpp"
#include "support/memory_suspended_store.hpp"
#include "support/serve_dir.hpp"

namespace serve_controller_test {

using namespace tarv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using log::Level;
using kind::connection::ResolvedConnection;

namespace {

// Readiness store kept in memory: read_all returns entries, or the refused error of
// MemorySuspendedStore when fail_read is set, and write_all appends every map it is given to
// writes.
class MemoryReadinessStore : public storage::ReadinessStore {
 public:
  std::map<std::string, bool> entries;
  bool fail_read = false;
  // Each write_all call in order; tests compare back() to see the readiness that was persisted
  // last.
  std::vector<std::map<std::string, bool>> writes;

  std::string debug_text() const override { return "MemoryReadinessStore"; }
  storage::Result<void> write_all(const std::map<std::string, bool>& readiness) override {
    std::lock_guard lock(mu_);
    writes.push_back(readiness);
    return {};
  }
  storage::Result<std::map<std::string, bool>> read_all() const override {
    if (fail_read) return fail(test::MemorySuspendedStore::refused());
    return entries;
  }

 private:
  // Serialises concurrent write_all calls that append to writes.
  std::mutex mu_;
};

// Keeps the message text of each notification; events() returns a copy taken under the lock, so a
// test can read it while notifying tasks may still run.
class RecordingNotifier : public notify::Notifier {
 public:
  async::Task<Expected<void, notify::NotifyError>> notify(notify::NotifyEvent event) override {
    std::lock_guard lock(mu_);
    events_.push_back(notify::message_text(event));
    co_return Expected<void, notify::NotifyError>{};
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  // Mutable so the const events() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// Builds a Command condition; the interval is parsed only when one is given, so the default null
// leaves the condition without an interval.
kind::DesiredCondition command_every(std::string name, std::vector<std::string> run, const char* interval = nullptr) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = std::move(run);
  if (interval) c.interval = duration::Duration::parse(interval).value();
  return c;
}

// Renders the resolved asset to compiled YAML and reads it back with make_asset_entry, so the
// controller gets assets in the form it reads; throws when the YAML does not read. The default
// sync just runs "true".
serve::AssetEntry entry(const std::string& name, kind::DesiredCondition condition,
                        kind::SyncSpec sync = test::sync_spec({"true"})) {
  auto yaml = compile::render_compiled_asset(test::resolved_asset(name, {std::move(condition)}, std::move(sync)));
  auto e = serve::make_asset_entry(name, yaml);
  if (!e) throw std::runtime_error("asset does not read");
  return *e;
}

// Polls pred every 5 ms and returns false once limit has passed, so ASSERT_TRUE fails after 30 s
// instead of the test hanging.
bool wait_until(const std::function<bool()>& pred, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Returns 0 when the database file does not exist yet, -1 when the count query cannot be prepared
// or stepped (for example, a table not yet created), else the row count.
int count_rows(const fs::path& db, const char* table) {
  if (!fs::exists(db)) return 0;
  sqlite3* conn = nullptr;
  sqlite3_open(db.c_str(), &conn);
  // Lets this read wait up to 5 s for a lock held by the log writer instead of failing at once.
  sqlite3_busy_timeout(conn, 5000);
  sqlite3_stmt* stmt = nullptr;
  int n = -1;
  std::string sql = std::string("SELECT count(*) FROM ") + table;
  if (sqlite3_prepare_v2(conn, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK && sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(conn);
  return n;
}

// One controller on a runtime of two workers in a serve directory; the
// test waits for what it wants to see, then shuts it down.
struct Harness {
  test::ServeDir dir;
  // Two worker threads for the controller and its tasks.
  async::Runtime runtime{2};
  std::shared_ptr<MemoryReadinessStore> readiness = std::make_shared<MemoryReadinessStore>();
  std::shared_ptr<test::MemorySuspendedStore> suspended = std::make_shared<test::MemorySuspendedStore>();
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  serve::ControllerSetup setup;
  // Empty until start() makes the watch channel.
  std::optional<async::WatchSender<bool>> sender;
  // Valid only between start() and the get() in stop(); the destructor relies on that.
  std::future<Expected<void, serve::ServeError>> done;

  Harness() {
    setup.sync_lock = std::make_shared<storage::LocalSyncLock>(dir.state() / "locks");
    setup.suspended_store = suspended;
    setup.readiness_store = readiness;
    setup.notifier = notifier;
    auto store = log::LogStore::open(db(), dir.state() / "logs");
    // Assumes the log store opens; value() is taken without a check. The writer gets the runtime's
    // blocking executor for its database work.
    setup.log_writer = std::make_shared<serve::LogWriter>(std::move(store).value(), db(), runtime.blocking());
    setup.input.evaluate_cache_dir = dir.state() / "cache" / "evaluate";
    setup.lock_settings = serve::LockSettings{120, 0, 1};
  }
  // Stops a controller the test left running. stop()'s done.get() makes done invalid, so a test
  // that already stopped it is not stopped twice.
  ~Harness() {
    if (done.valid()) stop();
  }
  fs::path db() const { return dir.state() / "logs.db"; }
  int rows(const char* table) const { return count_rows(db(), table); }

  void start() {
    // The watch starts at false; sending true is the shutdown signal run_controller waits for.
    auto [tx, rx] = async::make_watch(runtime.executor(), false);
    sender.emplace(std::move(tx));
    // use_future lets the test thread block on the controller's result.
    done = async::asio::co_spawn(runtime.executor(), serve::run_controller(setup, std::move(rx)),
                                 async::asio::use_future);
  }
  // Sends shutdown and waits for the controller; the time it took.
  std::chrono::steady_clock::duration stop() {
    // The time is measured from the shutdown signal, so a returned duration covers only the
    // wind-down.
    auto t0 = std::chrono::steady_clock::now();
    sender->send(true);
    // Nonfatal checks: a slow or failed shutdown is reported and the test goes on.
    EXPECT_EQ(done.wait_for(60s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
    return std::chrono::steady_clock::now() - t0;
  }
};

std::string field(const log::Event& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

TEST(ServeController, RestoresReadinessCountingTrueEntriesAndWritesBackOnlyItsOwnAssets) {
  log::Capture capture(Level::Info);
  Harness h;
  // Two of the three entries are true, hence the count of 2 below, though only "a" is an asset of
  // this controller.
  h.readiness->entries = {{"a", true}, {"other", true}, {"stale", false}};
  h.setup.input.assets = {entry("a", test::command("c", {"true"}))};
  h.start();
  h.stop();
  auto restored = capture.find(Level::Info, "restored readiness from previous run");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(field(restored[0], "count"), "2");
  // "a" was known Ready, so it was not evaluated; only it is written back.
  EXPECT_EQ(h.rows("evaluate_logs"), 0);
  ASSERT_EQ(h.readiness->writes.size(), 1u);
  EXPECT_EQ(h.readiness->writes[0], (std::map<std::string, bool>{{"a", true}}));
  EXPECT_EQ(capture.find(Level::Info, "shutting down controller").size(), 1u);
}

TEST(ServeController, RestoresFromTheRunsReadingOnlyWhatItsComponentNames) {
  // The run reads the store once; a controller keeps the entries of its
  // assets and of the other ends of its edges, counts every true entry
  // and does not read the store itself.
  log::Capture capture(Level::Info);
  Harness h;
  // If the controller read the store itself, this would show up as the warning checked below.
  h.readiness->fail_read = true;
  h.setup.restored = std::make_shared<const serve::RestoredReadiness>(serve::RestoredReadiness{
      std::map<std::string, bool>{{"a", true}, {"up", true}, {"other", true}, {"off", false}}, 3});
  h.setup.input.assets = {entry("a", test::command("c", {"true"}))};
  // "up" is the upstream end of an edge into "a", so its entry belongs to this component.
  h.setup.input.edges = {compile::GraphEdge{"up", "a"}};
  h.start();
  h.stop();
  auto restored = capture.find(Level::Info, "restored readiness from previous run");
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(field(restored[0], "count"), "3");
  EXPECT_TRUE(capture.find(Level::Warn, "failed to restore readiness, starting fresh").empty());
  // "a" and its upstream were known Ready: no evaluation.
  EXPECT_EQ(h.rows("evaluate_logs"), 0);
  EXPECT_EQ(h.readiness->writes.back(), (std::map<std::string, bool>{{"a", true}}));

  // Calls the restore step directly: it keeps only the entries the component names, "a" and "up",
  // and drops "other" and "off".
  serve::ServeState state({compile::GraphEdge{"up", "a"}}, h.suspended);
  serve::ControllerInput input;
  input.assets = {entry("a", test::command("c", {"true"}))};
  input.edges = {compile::GraphEdge{"up", "a"}};
  serve::restore_component_readiness(state, input, *h.setup.restored);
  EXPECT_EQ(state.readiness(), (std::unordered_map<std::string, bool>{{"a", true}, {"up", true}}));
}

TEST(ServeController, EmptyOrUnreadableReadinessStartsFresh) {
  // Runs once with an empty store and once with one that fails to read; both must start fresh, and
  // only the failing read warns.
  for (bool unreadable : {false, true}) {
    log::Capture capture(Level::Info);
    Harness h;
    h.readiness->fail_read = unreadable;
    h.setup.input.assets = {entry("a", test::command("c", {"true"}))};
    h.start();
    // With nothing restored, "a" must be evaluated once before shutdown.
    ASSERT_TRUE(wait_until([&] { return h.rows("evaluate_logs") == 1; }));
    h.stop();
    EXPECT_TRUE(capture.find(Level::Info, "restored readiness from previous run").empty());
    EXPECT_EQ(capture.find(Level::Warn, "failed to restore readiness, starting fresh").size(), unreadable ? 1u : 0u);
    EXPECT_EQ(h.readiness->writes.back(), (std::map<std::string, bool>{{"a", true}}));
  }
}

TEST(ServeController, EvaluationLimitZeroStartsNoEvaluation) {
  Harness h;
  // With a limit of zero, the 500 ms wait gives the controller time to start an evaluation; no
  // marker file and no row show that none was started.
  h.setup.max_evaluate_concurrency = 0;
  h.setup.input.assets = {entry("a", test::command("c", {"touch", (h.dir / "ran").string()}))};
  h.start();
  std::this_thread::sleep_for(500ms);
  h.stop();
  EXPECT_FALSE(fs::exists(h.dir / "ran"));
  EXPECT_EQ(h.rows("evaluate_logs"), 0);
}

TEST(ServeController, SyncLimitZeroStartsNoSync) {
  log::Capture capture(Level::Info);
  Harness h;
  h.setup.max_sync_concurrency = 0;
  h.setup.input.assets = {
      entry("a", test::command("c", {"false"}), test::sync_spec({"touch", (h.dir / "synced").string()}))};
  h.start();
  ASSERT_TRUE(wait_until([&] { return h.rows("evaluate_logs") == 1; }));
  std::this_thread::sleep_for(500ms);
  h.stop();
  EXPECT_FALSE(fs::exists(h.dir / "synced"));
  EXPECT_TRUE(capture.find(Level::Info, "starting sync").empty());
}

TEST(ServeController, DriftedAssetIsSyncedAndItsStagesLogged) {
  log::Capture capture(Level::Info);
  Harness h;
  auto marker = (h.dir / "synced").string();
  // Drifted until the sync has made the marker.
  h.setup.input.assets = {entry("a", test::command("c", {"test", "-e", marker}), test::sync_spec({"touch", marker}))};
  h.start();
  ASSERT_TRUE(wait_until([&] { return h.rows("evaluate_logs") == 2; }));
  h.stop();
  auto started = capture.find(Level::Info, "starting sync");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(field(started[0], "asset"), "a");
  EXPECT_EQ(h.rows("sync_logs"), 1);
  EXPECT_EQ(h.readiness->writes.back(), (std::map<std::string, bool>{{"a", true}}));
}

TEST(ServeController, IntervalTimerEvaluatesAgain) {
  Harness h;
  // A 1 s interval should produce a second evaluation row well inside the wait; the destructor
  // stops the controller.
  h.setup.input.assets = {entry("a", command_every("c", {"true"}, "1s"))};
  h.start();
  EXPECT_TRUE(wait_until([&] { return h.rows("evaluate_logs") >= 2; }));
}

TEST(ServeController, ShutdownWaitsForARunningSyncAndRecordsIt) {
  log::Capture capture(Level::Info);
  Harness h;
  auto marker = (h.dir / "synced").string();
  auto begun = (h.dir / "begun").string();
  h.setup.input.assets = {entry("a", test::command("c", {"false"}),
                                test::sync_spec({"touch", marker}, std::vector<std::string>{"sh", "-c", "touch '" + begun + "'; sleep 1"}))};
  h.start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(begun); }));  // its stages have begun
  // Taken before shutdown so the check below shows no evaluation was added after the sync.
  const int evaluations = h.rows("evaluate_logs");
  h.stop();
  EXPECT_TRUE(fs::exists(marker));  // the sync ran to its end
  EXPECT_EQ(h.rows("sync_logs"), 2);  // and its two stages are in the log
  auto waiting = capture.find(Level::Info, "waiting for in-flight sync tasks to finish");
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(field(waiting[0], "count"), "1");
  EXPECT_TRUE(capture.find(Level::Error, "sync failed during shutdown").empty());
  EXPECT_EQ(capture.find(Level::Info, "sync completed").size(), 1u);
  // Its check is left to the next run.
  EXPECT_EQ(h.rows("evaluate_logs"), evaluations);
  // The sync succeeded but "a" was never re-checked, so the last known value, false, is what gets
  // persisted.
  EXPECT_EQ(h.readiness->writes.back(), (std::map<std::string, bool>{{"a", false}}));
}

TEST(ServeController, ASyncWaitingForItsLockAtShutdownGivesUpAtOnce) {
  log::Capture capture(Level::Info);
  Harness h;
  h.setup.lock_settings = serve::LockSettings{3600, 3600, 3};
  // The lock of "a" is held under another owner, so the controller's sync has to wait for it.
  ASSERT_TRUE(*h.setup.sync_lock->acquire("a", 3600, "another-server"));
  auto marker = (h.dir / "synced").string();
  h.setup.input.assets = {entry("a", test::command("c", {"false"}), test::sync_spec({"touch", marker}))};
  h.start();
  ASSERT_TRUE(wait_until([&] { return !capture.find(Level::Info, "lock held, waiting").empty(); }));
  // Shutdown must end the wait at once instead of waiting for the next attempt.
  EXPECT_LT(h.stop(), 20s);  // not the hour between attempts
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(capture.find(Level::Info, "skipping sync, shutting down").size(), 1u);
  EXPECT_EQ(h.rows("sync_logs"), 1);  // the row of the one wait
}

TEST(ServeController, ASyncFailingDuringShutdownIsLogged) {
  log::Capture capture(Level::Info);
  Harness h;
  auto begun = (h.dir / "begun").string();
  h.setup.input.assets = {entry("a", test::command("c", {"false"}),
                                test::sync_spec({"/nonexistent/program"}, std::vector<std::string>{"sh", "-c", "touch '" + begun + "'; sleep 1"}))};
  h.start();
  ASSERT_TRUE(wait_until([&] { return fs::exists(begun); }));  // its stages have begun
  h.stop();
  auto failed = capture.find(Level::Error, "sync failed during shutdown");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "asset"), "a");
  EXPECT_NE(field(failed[0], "error").find("failed to spawn process"), std::string::npos);
  // The failed spawn leaves no sync row, and a failure during shutdown sends no notification.
  EXPECT_EQ(h.rows("sync_logs"), 0);
  EXPECT_TRUE(h.notifier->events().empty());
}

TEST(ServeController, ShutdownCancelsRunningEvaluationsAndPersistsWhatWasKnown) {
  Harness h;
  auto started = (h.dir / "slow-started").string();
  h.setup.input.assets = {entry("fast", test::command("c", {"true"})),
                          entry("slow", test::command("c", {"sh", "-c", "touch '" + started + "'; sleep 60"}))};
  h.start();
  // Waits for the one row from "fast" and for "slow" to have started.
  ASSERT_TRUE(wait_until([&] { return h.rows("evaluate_logs") == 1 && fs::exists(started); }));
  auto took = h.stop();
  EXPECT_LT(took, 20s);
  EXPECT_EQ(h.rows("evaluate_logs"), 1);
  // "slow" never finished, so it has no readiness and only "fast" is persisted.
  EXPECT_EQ(h.readiness->writes.back(), (std::map<std::string, bool>{{"fast", true}}));
}

// ---- the completion handlers, driven directly --------------------------

struct Direct {
  std::shared_ptr<test::MemorySuspendedStore> store = std::make_shared<test::MemorySuspendedStore>();
  // A state with no edges, whose suspensions go to the in-memory store.
  serve::ServeState state{{}, store};
  async::asio::io_context io;
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();
  // Notifications are posted to io, so nothing is delivered until sent() runs it.
  serve::NotifyTarget target{notifier, io.get_executor()};

  explicit Direct(const std::vector<serve::AssetEntry>& assets) { state.register_assets(assets); }
  // Runs io until the posted notifications are done, then restarts it so a later call can run it
  // again; returns everything recorded so far.
  std::vector<std::string> sent() {
    io.run();
    io.restart();
    return notifier->events();
  }
};

template <class T>
async::Completion<T> finished(std::string label, T value) {
  async::Completion<T> c;
  c.label = std::move(label);
  c.outcome.emplace(std::move(value));
  return c;
}

template <class T>
async::Completion<T> abnormal(std::string label) {
  async::Completion<T> c;
  c.label = std::move(label);
  c.outcome.emplace(fail(async::TaskFailure{true, "task was cancelled"}));
  return c;
}

// Result for asset "a" with a single Command condition "c", Ready or drifted with reason "no"; the
// asset's ready flag matches.
evaluate::AssetEvalResult one_condition(bool ready) {
  evaluate::AssetEvalResult r;
  r.asset_name = "a";
  r.ready = ready;
  r.conditions.push_back({"c", "Command", ready ? evaluate::ConditionStatus::ready()
                                                : evaluate::ConditionStatus::drifted("no")});
  return r;
}

// Wraps a result or error for asset "a" with fixed start and finish timestamps.
serve::EvaluateTaskResult evaluated(Expected<evaluate::AssetEvalResult, evaluate::EvaluateError> r) {
  return {"a", serve::EvaluateOutcome{std::move(r), "2026-01-02T03:04:05Z", "2026-01-02T03:04:06Z"}};
}

TEST(ServeControllerCompletion, EvaluationErrorAfterASyncNotifiesFailureThenSuspension) {
  Direct d({entry("a", test::command("c", {"true"}))});
  // next_spawnable hands out "a" and marks it as in flight, as the controller does before
  // evaluating.
  ASSERT_EQ(d.state.next_spawnable({}), "a");
  // Ready count 2 before the sync (two Ready conditions, asset drifted).
  auto before = one_condition(true);
  before.conditions.push_back(before.conditions[0]);
  before.ready = false;
  // Both conditions are Ready but the asset is not, so it becomes drifted and syncable.
  serve::handle_evaluate_completion(d.state, finished("a", evaluated(before)), d.target);
  ASSERT_EQ(d.state.next_syncable({}), "a");
  sync::SyncExecutionResult ok;
  ok.asset_name = "a";
  // One stage result stands for a sync whose stages ran; with success set, the check after sync
  // becomes spawnable.
  ok.stages.emplace_back();  // it ran
  ok.success = true;
  serve::handle_sync_completion(d.state, finished("a", serve::SyncTaskResult{"a", ok}));
  ASSERT_EQ(d.state.next_spawnable({}), "a");
  EXPECT_TRUE(d.sent().empty());

  serve::handle_evaluate_completion(
      d.state, finished("a", evaluated(fail(evaluate::EvaluateError::command("boom")))), d.target);
  auto sent = d.sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("boom"), std::string::npos);
  // The suspension is announced once its record, written off the loop,
  // is stored.
  EXPECT_TRUE(d.store->records.empty());
  // Writes the due suspensions to the store, then hands the result to the handler, which announces
  // the suspension only now.
  serve::handle_suspension_writes(d.state, serve::write_suspensions(*d.store, d.state.take_due_suspensions()),
                                  d.target);
  sent = d.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].find("suspended"), std::string::npos);
  EXPECT_EQ(d.store->records.count("a"), 1u);
}

TEST(ServeControllerCompletion, AbnormallyEndedTasksReleaseTheirAsset) {
  Direct d({entry("a", test::command("c", {"true"}))});
  ASSERT_EQ(d.state.next_spawnable({}), "a");
  // An abnormally ended evaluation frees "a" and records no readiness for it.
  serve::handle_evaluate_completion(d.state, abnormal<serve::EvaluateTaskResult>("a"), d.target);
  EXPECT_FALSE(d.state.in_flight_evaluations().contains("a"));
  EXPECT_FALSE(d.state.readiness().contains("a"));

  // A sync task that ends abnormally counts as a failed sync: the asset
  // is free again and its check after sync is queued.
  serve::handle_evaluate_completion(d.state, finished("a", evaluated(one_condition(false))), d.target);
  ASSERT_EQ(d.state.next_syncable({}), "a");
  serve::handle_sync_completion(d.state, abnormal<serve::SyncTaskResult>("a"));
  EXPECT_FALSE(d.state.in_flight_syncs().contains("a"));
  EXPECT_TRUE(d.state.post_sync().contains("a"));
  EXPECT_TRUE(d.sent().empty());
}

// A log writer on a database of its own, for the log-row steps.
struct RowWriter {
  test::TempDir dir;
  async::Runtime runtime{2};
  std::shared_ptr<serve::LogWriter> writer = std::make_shared<serve::LogWriter>(
      log::LogStore::open(dir / "logs.db", dir / "logs").value(), dir / "logs.db", runtime.blocking());

  // Blocks until the rows are written; with_writer false passes a null writer, which the
  // evaluation test shows writes nothing.
  void write(serve::LogRows rows, bool with_writer = true) {
    runtime.block_on(serve::write_log_rows(with_writer ? writer : nullptr, std::move(rows)));
  }
  int count(const char* table) const { return count_rows(dir / "logs.db", table); }
};

TEST(ServeControllerCompletion, SyncRowsOnlyForStagesThatRan) {
  RowWriter w;
  // A stage result with the given exit code and fixed timestamps.
  auto stage = [](sync::Stage s, int code) {
    sync::StageResult r;
    r.stage = s;
    r.exit_code = code;
    r.started_at = "2026-01-02T03:04:05Z";
    r.finished_at = "2026-01-02T03:04:06Z";
    return r;
  };
  sync::SyncExecutionResult failed_run;
  failed_run.execution_id = "e1";
  failed_run.asset_name = "a";
  failed_run.stages = {stage(sync::Stage::Pre, 0), stage(sync::Stage::Run, 2)};
  sync::SyncExecutionResult skipped;
  skipped.execution_id = "e2";
  skipped.asset_name = "a";
  skipped.success = true;
  struct Case {
    serve::SyncOutcome outcome;
    int rows;
  };
  // Counts are cumulative: the failed run adds two rows, one per stage that ran, while the spawn
  // error and the successful run with no stages add none, so the count stays at 2.
  std::vector<Case> cases = {{failed_run, 2}, {fail(sync::SyncError(sync::SyncError::Code::Spawn, "x: gone")), 2}, {skipped, 2}};
  for (const auto& c : cases) {
    w.write(serve::sync_rows(finished("a", serve::SyncTaskResult{"a", c.outcome})));
    EXPECT_EQ(w.count("sync_logs"), c.rows);
  }
  // An abnormal end has no stages, so it adds no row either.
  w.write(serve::sync_rows(abnormal<serve::SyncTaskResult>("a")));
  EXPECT_EQ(w.count("sync_logs"), 2);
}

TEST(ServeControllerCompletion, EvaluationRowsOnlyForResults) {
  RowWriter w;
  // Row set for a single finished evaluation.
  auto one = [](serve::EvaluateTaskResult r) {
    std::vector<async::Completion<serve::EvaluateTaskResult>> done;
    done.push_back(finished("a", std::move(r)));
    return serve::evaluation_rows(done);
  };
  w.write(one(evaluated(one_condition(true))));
  w.write(one(evaluated(fail(evaluate::EvaluateError::command("x")))));
  w.write(one(evaluated(one_condition(true))), false);
  // Only the first write counts: the error result makes no row, and the third has no writer.
  EXPECT_EQ(w.count("evaluate_logs"), 1);
}

TEST(ServeControllerCompletion, SeveralFinishedEvaluationsAppliedTogether) {
  log::Capture capture(Level::Warn);
  RowWriter w;
  Direct d({entry("a", test::command("c", {"true"})), entry("b", test::command("c", {"true"})),
            entry("c", test::command("c", {"true"})), entry("d", test::command("c", {"true"}))});
  // All four assets are put in flight so that each completion below frees its own asset.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(d.state.next_spawnable({}));
  // evaluated() always names "a", so the task result's asset name is replaced with the given one.
  auto named = [](const std::string& asset, serve::EvaluateTaskResult r) {
    r.first = asset;
    return finished(asset, std::move(r));
  };
  auto bad_time = evaluated(one_condition(true));
  // A start time that does not parse makes this result's row fail to log.
  bad_time.second.started_at = "not a time";
  std::vector<async::Completion<serve::EvaluateTaskResult>> done;
  done.push_back(named("a", evaluated(one_condition(true))));
  done.push_back(abnormal<serve::EvaluateTaskResult>("b"));
  done.push_back(named("c", bad_time));
  done.push_back(named("d", evaluated(one_condition(false))));
  w.write(serve::evaluation_rows(done));
  // The same batch is applied to the state after its rows are written.
  serve::handle_evaluate_completions(d.state, std::move(done), d.target);

  // Rows for the two results that log; a warning for the one that does
  // not, naming its asset; every asset's state moved on as on its own.
  EXPECT_EQ(w.count("evaluate_logs"), 2);
  auto warned = capture.find(Level::Warn, "failed to log evaluation");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "asset"), "c");
  EXPECT_TRUE(d.state.in_flight_evaluations().empty());
  EXPECT_EQ(d.state.readiness().at("a"), true);
  EXPECT_FALSE(d.state.readiness().contains("b"));
  EXPECT_EQ(d.state.readiness().at("c"), true);
  EXPECT_EQ(d.state.readiness().at("d"), false);
}

TEST(ServeControllerCompletion, FailedLogWritesAreWarnings) {
  log::Capture capture(Level::Warn);
  RowWriter w;
  auto bad = evaluated(one_condition(true));
  bad.second.started_at = "not a time";
  std::vector<async::Completion<serve::EvaluateTaskResult>> done;
  done.push_back(finished("a", bad));
  w.write(serve::evaluation_rows(done));
  sync::SyncExecutionResult bad_sync;
  // Together with the unparsable time above, this asset name makes the sync row fail to write;
  // both failures must be warnings, not errors.
  bad_sync.asset_name = "../a";
  w.write(serve::sync_rows(finished("../a", serve::SyncTaskResult{"../a", bad_sync})));
  EXPECT_EQ(capture.find(Level::Warn, "failed to log evaluation").size(), 1u);
  EXPECT_EQ(capture.find(Level::Warn, "failed to log sync").size(), 1u);
}

// ---- connection semaphores ----------------------------------------------

serve::AssetEntry on_connection(const std::string& name, std::optional<ResolvedConnection> connection) {
  auto asset = test::resolved_asset(name, {test::command("c", {"true"})}, test::sync_spec({"true"}));
  asset.connection = std::move(connection);
  return *serve::make_asset_entry(name, compile::render_compiled_asset(asset));
}

TEST(ServeControllerSemaphores, DuckdbAssetsShareOnePermitOthersGetNone) {
  ResolvedConnection::DuckDb duck;
  duck.name = "warehouse";
  duck.path = "w.duckdb";
  auto sems = serve::build_connection_semaphores({on_connection("a", ResolvedConnection{duck}),
                                                  on_connection("b", ResolvedConnection{duck}),
                                                  on_connection("none", std::nullopt),
                                                  on_connection("c", ResolvedConnection{duck})});
  // The asset with no connection gets no entry, so three entries remain, all sharing one semaphore
  // that holds a single permit.
  ASSERT_EQ(sems.size(), 3u);
  EXPECT_EQ(sems.at("a"), sems.at("b"));
  EXPECT_EQ(sems.at("a"), sems.at("c"));
  EXPECT_EQ(sems.at("a")->available(), 1u);
}

TEST(ServeControllerSemaphores, AssetsOfOneConnectionInDifferentComponentsShareOneForTheServer) {
  ResolvedConnection::DuckDb duck;
  duck.name = "warehouse";
  duck.path = "w.duckdb";
  std::vector<serve::ControllerInput> inputs(3);
  inputs[0].assets = {on_connection("a", ResolvedConnection{duck})};
  inputs[1].assets = {on_connection("none", std::nullopt)};
  inputs[2].assets = {on_connection("b", ResolvedConnection{duck}), on_connection("c", ResolvedConnection{duck})};
  // Semaphores are built across every component's input, so assets of one connection share one
  // semaphore even when they are in different controllers.
  auto sems = serve::server_connection_semaphores(inputs);
  ASSERT_EQ(sems.size(), 3u);
  EXPECT_EQ(sems.at("a"), sems.at("b"));
  EXPECT_EQ(sems.at("a"), sems.at("c"));
  EXPECT_EQ(sems.at("a")->available(), 1u);
}

TEST(ServeControllerSemaphores, DbtConnectionWhoseProfileDoesNotOpenGetsNone) {
  log::Capture capture(Level::Trace);
  test::TempDir dir;
  ResolvedConnection::Dbt dbt;
  dbt.name = "dbt";
  dbt.profile = "nowhere";
  dbt.profiles_dir = (dir / "missing").string();
  // The profiles directory does not exist, so the connection's profile cannot be opened.
  auto sems = serve::build_connection_semaphores({on_connection("a", ResolvedConnection{dbt})});
  EXPECT_TRUE(sems.empty());
  // A profile that cannot be opened must log nothing at Warn or above.
  for (const auto& e : capture.events()) EXPECT_LT(e.level, Level::Warn) << e.message;
}

}  // namespace

}  // namespace serve_controller_test
