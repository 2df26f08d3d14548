/*
 * Tests run_sync_task, which takes an asset's sync lock, retrying if needed, before running the
 * asset's compiled sync stages, and gives the lock back however the run ends. The test lock stores
 * implement or extend storage::SyncLock. They script acquire answers, record each call, and note
 * the free semaphore permits and task slots at every attempt and which thread made each call. Each
 * test builds a SyncTaskInput through input() and runs it to completion or cancels it. It then
 * checks the outcome, the lock calls, the sync-log rows in the ServeDir, log lines and outgoing
 * notification requests. The last test repeats the basic cases against the object-store lock back
 * end served by a local HTTPS fake.
 */
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/notify/slack.hpp"
#include "runtime/serve/sync_task.hpp"
#include "runtime/storage/local_sync_lock.hpp"
#include "runtime/serve/pending_suspensions.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/remote_store.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/env.hpp"
#include "support/https_fake.hpp"
#include "support/memory_suspended_store.hpp"
#include "support/processes.hpp"
#include "support/serve_dir.hpp"

namespace serve_sync_task_test {

using namespace tarv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using serve::LockSettings;
using serve::SyncTaskInput;
using storage::StorageError;
using Row = test::ServeDir::Row;

namespace {

// A lock store answering acquire from a script (the last answer repeats)
// and recording every call.
class ScriptedLock : public storage::SyncLock {
 public:
  // The deque must hold at least one answer, because acquire reads front() before checking the
  // size.
  explicit ScriptedLock(std::deque<storage::Result<bool>> answers) : answers_(std::move(answers)) {}
  // Records name, owner and ttl under mu_ before answering, since acquire is called from
  // blocking-pool threads.
  storage::Result<bool> acquire(const std::string& name, std::uint64_t ttl, const std::string& owner) override {
    std::lock_guard lock(mu_);
    acquires.push_back({name, owner});
    ttls.push_back(ttl);
    auto answer = answers_.front();
    // The last answer is never popped, so {false, false, true} answers false, false, then true for
    // every later call, and {false} always answers false.
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }
  storage::Result<void> release(const std::string& name, const std::string& owner) override {
    std::lock_guard lock(mu_);
    releases.push_back({name, owner});
    // Release always succeeds and only records the call.
    return {};
  }
  // Public so tests can read them once the task has finished and no call is running.
  std::vector<std::pair<std::string, std::string>> acquires, releases;
  std::vector<std::uint64_t> ttls;

 private:
  std::mutex mu_;
  std::deque<storage::Result<bool>> answers_;
};

// Renders the compiled-asset text that run_sync_task parses: one command plus the given sync spec.
std::string asset_yaml(const std::string& name, kind::SyncSpec sync) {
  return compile::render_compiled_asset(test::resolved_asset(name, {test::command("c", {"true"})}, std::move(sync)));
}

// The asset is always "a"; LockSettings carries a ttl of 120, the retry interval in seconds and
// the number of acquire attempts.
SyncTaskInput input(std::string yaml, std::shared_ptr<storage::SyncLock> lock, std::uint32_t attempts,
                    std::uint64_t interval = 0) {
  SyncTaskInput in;
  in.asset_name = "a";
  in.compiled_yaml = std::move(yaml);
  in.sync_lock = std::move(lock);
  in.lock_settings = LockSettings{120, interval, attempts};
  return in;
}

// Returns the asset name paired with the outcome, or with the error that ended the task.
serve::SyncTaskResult run(SyncTaskInput in) { return test::run_task(serve::run_sync_task(std::move(in))); }

// A storage error whose display text is "I/O error: boom".
StorageError boom() { return StorageError::from_io(IoError::other("boom")); }

std::vector<std::pair<std::string, std::string>> stages_and_types(const std::vector<Row>& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : rows) out.emplace_back(r.stage, r.sync_type);
  return out;
}

}  // namespace

TEST(ServeSyncTask, ALockThatStaysTakenIsGivenUpAfterItsAttempts) {
  struct Case {
    std::uint32_t attempts;
    std::vector<std::pair<std::string, std::string>> rows;
  };
  // With 0 attempts there is no acquire call and one "lock_retry_0" skip row. With 1, the single
  // refusal is the skip. With 3, the first two refusals write waiting rows and the third writes
  // the skip.
  const Case cases[] = {
      {0, {{"lock_retry_0", "skipped"}}},
      {1, {{"lock_retry_1", "skipped"}}},
      {3, {{"lock_retry_1", "waiting"}, {"lock_retry_2", "waiting"}, {"lock_retry_3", "skipped"}}},
  };
  for (const auto& c : cases) {
    test::ServeDir dir;
    log::Capture capture;
    auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{false});
    auto marker = dir / "ran";
    auto [name, outcome] = run(input(asset_yaml("a", test::sync_spec({"touch", marker.string()})), lock, c.attempts));
    EXPECT_EQ(name, "a");
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->success);
    // A sync skipped for the lock still reports success, with no stages run.
    EXPECT_TRUE(outcome->stages.empty());
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(lock->acquires.size(), c.attempts);
    EXPECT_TRUE(lock->releases.empty());
    auto rows = dir.sync_rows();
    EXPECT_EQ(stages_and_types(rows), c.rows) << c.attempts;
    for (const auto& r : rows) {
      EXPECT_EQ(r.execution_id, outcome->execution_id);  // the lock owner id
      // Lock rows mark a single moment: started equals finished, and the date is the first ten
      // characters of that timestamp.
      EXPECT_EQ(r.started_at, r.finished_at);
      EXPECT_EQ(r.date, r.started_at.substr(0, 10));
      EXPECT_FALSE(r.has_exit_code);
    }
    for (const auto& [lock_name, owner] : lock->acquires) {
      EXPECT_EQ(lock_name, "a");
      EXPECT_EQ(owner, outcome->execution_id);
    }
    // Every refused attempt logs "lock held, waiting", including the last one, and exactly one
    // skip warning follows.
    EXPECT_EQ(capture.find(log::Level::Info, "lock held, waiting").size(), c.attempts);
    auto skipped = capture.find(log::Level::Warn, "skipping sync, lock unavailable");
    ASSERT_EQ(skipped.size(), 1u);
  }
}

// A lock store that notes, at each attempt, how many permits of the
// connection's semaphore and how many task slots are free, and the
// attempt's place among `events`.
class PermitWatchingLock : public ScriptedLock {
 public:
  // Has its own mutex, separate from the base class's, which still guards the scripted answers.
  PermitWatchingLock(std::deque<storage::Result<bool>> answers, std::shared_ptr<async::Semaphore> semaphore,
                     std::shared_ptr<async::Semaphore> slots)
      : ScriptedLock(std::move(answers)), semaphore_(std::move(semaphore)), slots_(std::move(slots)) {}
  storage::Result<bool> acquire(const std::string& name, std::uint64_t ttl, const std::string& owner) override {
    {
      std::lock_guard lock(mu_);
      // Snapshots the free counts before delegating, so the numbers are the ones held while this
      // attempt runs.
      free_at_attempts.push_back({semaphore_->available(), slots_->available()});
      events.push_back("attempt");
    }
    return ScriptedLock::acquire(name, ttl, owner);
  }
  // Lets the other task add to the same ordered event list as the attempts.
  void note(std::string event) {
    std::lock_guard lock(mu_);
    events.push_back(std::move(event));
  }
  // Polled from another coroutine while acquire may be running, hence the lock.
  std::size_t attempts() {
    std::lock_guard lock(mu_);
    return free_at_attempts.size();
  }
  std::vector<std::pair<std::size_t, std::size_t>> free_at_attempts;
  std::vector<std::string> events;

 private:
  std::mutex mu_;
  std::shared_ptr<async::Semaphore> semaphore_;
  std::shared_ptr<async::Semaphore> slots_;
};

// Once the sync's first attempt is made, takes the connection's permit
// (waiting for it) and notes when it got it.
async::Task<bool> take_the_permit_meanwhile(std::shared_ptr<PermitWatchingLock> lock,
                                            std::shared_ptr<async::Semaphore> semaphore) {
  // Waits until the first attempt has started; gives up and returns false if poll_until times out.
  std::function<bool()> attempted = [lock] { return lock->attempts() >= 1; };
  if (!co_await test::poll_until(attempted)) co_return false;
  // Suspends until the sync lets go of the single permit; the permit goes back when the coroutine
  // returns.
  auto permit = co_await semaphore->acquire();
  lock->note("other task got the permit");
  co_return true;
}

async::Task<serve::SyncTaskResult> sync_beside_another_task(SyncTaskInput in,
                                                            std::shared_ptr<PermitWatchingLock> lock) {
  // Both tasks share the executor; the other task is spawned first so it is already polling when
  // the sync starts.
  async::TaskSet<bool> other(co_await async::asio::this_coro::executor);
  other.spawn("other", take_the_permit_meanwhile(lock, in.semaphore));
  auto result = co_await serve::run_sync_task(std::move(in));
  // Collects the other task after the sync ends; the check means it finished, raised nothing and
  // returned true.
  auto done = co_await other.next();
  EXPECT_TRUE(done.outcome && *done.outcome && **done.outcome);
  co_return result;
}

TEST(ServeSyncTask, EachLockAttemptHoldsThePermitThenASlotAndAWaitHoldsNeither) {
  // The lock's lifetime counts from when the stages can start; a sync
  // waiting for another process's lock leaves the connection to others.
  test::ServeDir dir;
  auto semaphore = async::Semaphore::create(1);
  auto slots = async::Semaphore::create(2);
  auto lock = std::make_shared<PermitWatchingLock>(std::deque<storage::Result<bool>>{false, false, true}, semaphore,
                                                   slots);
  auto marker = dir / "ran";
  auto in = input(asset_yaml("a", test::sync_spec({"touch", marker.string()})), lock, 3, 1);
  in.semaphore = semaphore;
  in.task_slots = slots;
  auto [name, outcome] = test::run_task(sync_beside_another_task(std::move(in), lock));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(fs::exists(marker));
  using Free = std::pair<std::size_t, std::size_t>;
  // One permit and two slots exist, and every attempt saw zero permits and one slot free: each
  // attempt held the permit and one slot.
  EXPECT_EQ(lock->free_at_attempts, (std::vector<Free>{{0, 1}, {0, 1}, {0, 1}}));
  // The other task got the permit while the sync paused, not after it.
  ASSERT_GE(lock->events.size(), 2u);
  // events[0] is the first attempt; the other task taking the permit before the second attempt
  // shows the sync released it during its one-second wait.
  EXPECT_EQ(lock->events[1], "other task got the permit");
  // Everything taken is returned once the task ends.
  EXPECT_EQ(semaphore->available(), 1u);
  EXPECT_EQ(slots->available(), 2u);
}

TEST(ServeSyncTask, AttemptsAreSpacedByTheRetryInterval) {
  test::ServeDir dir;
  auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{false});
  auto start = std::chrono::steady_clock::now();
  auto [name, outcome] = run(input(asset_yaml("a", test::sync_spec({"true"})), lock, 3, 1));
  // Three attempts with one-second spacing means two sleeps; no sleep follows the last attempt.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s);  // two sleeps of one second
  ASSERT_TRUE(outcome);
  EXPECT_EQ(lock->acquires.size(), 3u);
}

TEST(ServeSyncTask, ALockFreedDuringTheSecondWaitIsTakenByTheThirdAttempt) {
  test::ServeDir dir;
  auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{false, false, true});
  auto [name, outcome] = run(input(asset_yaml("a", test::sync_spec({"echo", "hi"})), lock, 3));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->success);
  ASSERT_EQ(outcome->stages.size(), 1u);
  EXPECT_EQ(outcome->stages[0].stdout_text, "hi\n");
  auto rows = dir.sync_rows();
  EXPECT_EQ(stages_and_types(rows),
            (std::vector<std::pair<std::string, std::string>>{{"lock_retry_1", "waiting"}, {"lock_retry_2", "waiting"}}));
  ASSERT_EQ(lock->releases.size(), 1u);
  const std::string owner = lock->acquires[0].second;
  EXPECT_EQ(lock->releases[0], std::make_pair(std::string("a"), owner));
  EXPECT_EQ(rows[0].execution_id, owner);
  // The lock rows and the acquire and release calls share one owner id, while the outcome's
  // execution id differs.
  EXPECT_NE(outcome->execution_id, owner);  // the stages run under an id of their own
  // The ttl given to acquire is the one from LockSettings.
  EXPECT_EQ(lock->ttls[0], 120u);
}

TEST(ServeSyncTask, ALockStoreErrorGivesTheSyncUpWithoutNotificationOrSkipRow) {
  // The store is the server's: its failure ends nothing as the asset's.
  test::ServeDir dir;
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", "xoxb-t");
  log::Capture capture;
  // The first attempt is refused and writes a waiting row; the second returns a store error, which
  // ends the retries at 2 of 3 attempts.
  auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{false, tarv::fail(boom())});
  auto marker = dir / "ran";
  auto in = input(asset_yaml("a", test::sync_spec({"touch", marker.string()})), lock, 3);
  in.notifier = std::make_shared<notify::SlackNotifier>("#ops");
  auto [name, outcome] = run(std::move(in));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->success);
  EXPECT_TRUE(outcome->stages.empty());
  // With no stage run, the outcome reports the lock owner's id.
  EXPECT_EQ(outcome->execution_id, lock->acquires.at(0).second);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(lock->acquires.size(), 2u);
  EXPECT_EQ(stages_and_types(dir.sync_rows()),
            (std::vector<std::pair<std::string, std::string>>{{"lock_retry_1", "waiting"}}));
  EXPECT_TRUE(lock->releases.empty());
  // A notifier is configured, yet a store failure sends nothing.
  EXPECT_TRUE(fake.requests().empty());
  auto warned = capture.find(log::Level::Warn, "skipping sync, lock store failed");
  ASSERT_EQ(warned.size(), 1u);
  // The warning's fields are the asset name, then the error text.
  EXPECT_EQ(warned[0].fields.at(0).value, "a");
  EXPECT_EQ(warned[0].fields.at(1).value, "I/O error: boom");
  EXPECT_TRUE(capture.find(log::Level::Warn, "skipping sync, lock unavailable").empty());
}

TEST(ServeSyncTask, ASkippedSyncNotifiesSlackAndWaitsForIt) {
  test::ServeDir dir;
  tarv::test::HttpsFake fake({"slack.com"});
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", "xoxb-t");
  // The fake answers one post-message call with success.
  fake.script({{{"method", "POST"}, {"path", "/api/chat.postMessage"},
                {"responses", {{{"status", 200}, {"json", {{"ok", true}, {"ts", "1.2"}}}}}}}});
  auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{false});
  auto in = input(asset_yaml("a", test::sync_spec({"true"})), lock, 1);
  in.notifier = std::make_shared<notify::SlackNotifier>("#ops");
  auto [name, outcome] = run(std::move(in));
  ASSERT_TRUE(outcome);
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The request is already recorded when run returns, so the task waited for it; asset and lock
  // ref are both "a" here.
  EXPECT_EQ(reqs[0]["json"]["text"], "[tarv] Asset `a` sync skipped: lock for ref `a` unavailable after retries");
}

TEST(ServeSyncTask, AFailedNotificationIsOnlyAWarning) {
  test::ServeDir dir;
  // Without the token the notifier fails before sending, and the sync outcome is unaffected.
  tarv::test::ScopedEnv token("SLACK_BOT_TOKEN", nullptr);
  log::Capture capture;
  auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{false});
  auto in = input(asset_yaml("a", test::sync_spec({"true"})), lock, 1);
  in.notifier = std::make_shared<notify::SlackNotifier>("#ops");
  auto [name, outcome] = run(std::move(in));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  auto warned = capture.find(log::Level::Warn, "notification failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].fields.at(0).value, "SLACK_BOT_TOKEN environment variable not set");
}

TEST(ServeSyncTask, TheLockIsReleasedWhateverTheStagesDid) {
  struct Case {
    const char* what;
    kind::SyncSpec sync;
    std::string error;  // empty: a result
    bool success;
  };
  // The second and third sync_spec arguments come before and after the main command: a failing
  // second one leaves a single stage. Spawn failures end the task as errors, checked by prefix
  // because system text follows.
  const std::vector<Case> cases = {
      {"ok", test::sync_spec({"true"}, std::vector<std::string>{"true"}, std::vector<std::string>{"true"}), "", true},
      {"failing pre", test::sync_spec({"true"}, std::vector<std::string>{"false"}, std::vector<std::string>{"true"}),
       "", false},
      {"spawn failure", test::sync_spec({"/nonexistent/program"}), "failed to spawn process: /nonexistent/program: ",
       false},
      {"empty args", test::sync_spec({}), "failed to spawn process: ", false},
  };
  for (const auto& c : cases) {
    test::ServeDir dir;
    // The real local lock store, so a missed release would leave the a.lock file behind.
    auto lock = std::make_shared<storage::LocalSyncLock>(dir.state() / "locks");
    auto [name, outcome] = run(input(asset_yaml("a", c.sync), lock, 1));
    if (c.error.empty()) {
      ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().display();
      EXPECT_EQ(outcome->success, c.success) << c.what;
      if (!c.success) {
        EXPECT_EQ(outcome->stages.size(), 1u) << c.what;  // run and post never ran
      }
    } else {
      ASSERT_FALSE(outcome) << c.what;
      EXPECT_EQ(outcome.error().display().rfind(c.error, 0), 0u) << c.what << ": " << outcome.error().display();
    }
    EXPECT_FALSE(fs::exists(dir.state() / "locks" / "a.lock")) << c.what;
    // A lock taken on the first attempt writes no lock row, and the task itself writes no stage
    // rows.
    EXPECT_TRUE(dir.sync_rows().empty()) << c.what;  // the task writes no stage rows
  }
}

namespace {

// The local lock store, noting whether each call ran on a blocking-pool
// thread and holding every acquire for `acquire_delay` first.
class WatchedLock : public storage::LocalSyncLock {
 public:
  WatchedLock(fs::path dir, std::chrono::milliseconds acquire_delay)
      : storage::LocalSyncLock(std::move(dir)), delay_(acquire_delay) {}
  storage::Result<bool> acquire(const std::string& name, std::uint64_t ttl, const std::string& owner) override {
    note();
    // The delay runs on whichever thread calls acquire; 400ms keeps the attempt running when the
    // cancellation test stops the task at 100ms.
    std::this_thread::sleep_for(delay_);
    return storage::LocalSyncLock::acquire(name, ttl, owner);
  }
  storage::Result<void> release(const std::string& name, const std::string& owner) override {
    note();
    ++releases;
    return storage::LocalSyncLock::release(name, owner);
  }
  // Atomic because the test thread reads them while calls run on pool threads.
  std::atomic<int> calls{0};
  std::atomic<int> calls_off_pool{0};
  std::atomic<int> releases{0};

 private:
  // Counts a call made from any thread that is not a blocking-pool thread.
  void note() {
    ++calls;
    if (!async::Runtime::of_blocking_thread()) ++calls_off_pool;
  }
  std::chrono::milliseconds delay_;
};

// Completes once `p` holds something.
async::Task<void> until_written(fs::path p) {
  // file_size sets ec while the file does not exist; the loop ends once the stage's shell has
  // written its pid.
  std::error_code ec;
  while (fs::file_size(p, ec) == 0 || ec) co_await async::sleep_for(5ms);
}

// Runs the task until `stop_when` completes; true when that came first.
async::Task<bool> cancel_when(SyncTaskInput in, async::Task<void> stop_when) {
  using namespace boost::asio::experimental::awaitable_operators;
  // The || operator runs both and cancels whichever finishes second; index 1 means stop_when won,
  // so the sync was cancelled.
  auto r = co_await (serve::run_sync_task(std::move(in)) || std::move(stop_when));
  co_return r.index() == 1;
}

// Polls for up to ten seconds; the last check after the loop decides.
bool eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  return pred();
}

}  // namespace

TEST(ServeSyncTask, LockCallsRunOnTheBlockingPool) {
  test::ServeDir dir;
  auto lock = std::make_shared<WatchedLock>(dir.state() / "locks", 0ms);
  auto [name, outcome] = run(input(asset_yaml("a", test::sync_spec({"true"})), lock, 1));
  ASSERT_TRUE(outcome) << outcome.error().display();
  // One acquire and one release, both made on pool threads.
  EXPECT_EQ(lock->calls.load(), 2);  // acquire, release
  EXPECT_EQ(lock->calls_off_pool.load(), 0);
}

// However a sync task ends, a lock it took goes back: also when it is
// cancelled while its stage runs (the stage's children die with it), or
// while the very attempt that takes the lock is running.
TEST(ServeSyncTask, ALockTakenIsGivenBackWhenTheTaskIsCancelled) {
  // With false, the task is cancelled once the stage has written its pid; with true, at 100ms,
  // while the 400ms acquire is still running.
  for (bool during_attempt : {false, true}) {
    SCOPED_TRACE(during_attempt);
    test::ServeDir dir;
    const fs::path lock_file = dir.state() / "locks" / "a.lock";
    const fs::path pid_file = dir / "pid";
    auto lock = std::make_shared<WatchedLock>(dir.state() / "locks", during_attempt ? 400ms : 0ms);
    // The odd sleep argument lets the test find leftover stage processes by their arguments.
    auto sync = test::sync_spec({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; sleep 60.71; true"});
    async::Runtime rt(2);
    auto start = std::chrono::steady_clock::now();
    auto stop_when = during_attempt ? async::sleep_for(100ms) : until_written(pid_file);
    EXPECT_TRUE(rt.block_on(cancel_when(input(asset_yaml("a", sync), lock, 1), std::move(stop_when))));
    // Far below the stage's 60-second sleep, so cancellation did not wait for the stage to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // The release happens on the pool after cancellation, so the test polls for it.
    EXPECT_TRUE(eventually([&] { return lock->releases.load() == 1 && !fs::exists(lock_file); }));
    EXPECT_EQ(lock->calls_off_pool.load(), 0);
    // Nothing is left of the stage.
    EXPECT_TRUE(eventually([&] { return test::processes_with_argument("60.71").empty(); }));
    // Shuts the runtime down before the next case builds its own.
    rt.shutdown();
  }
}

TEST(ServeSyncTask, ALockTakenOverByAnotherOwnerIsLeftInPlace) {
  test::ServeDir dir;
  auto lock = std::make_shared<storage::LocalSyncLock>(dir.state() / "locks");
  const fs::path lock_file = dir.state() / "locks" / "a.lock";
  // The stage stands for a sync that outlived its lock: meanwhile another
  // server took the lock over.
  std::string other = storage::to_pretty_json(storage::LockInfo{"other-server", 4'000'000'000, 3600}).value();
  // The stage copies this other owner's record over the lock file, so at release time the owner no
  // longer matches.
  test::write_file(dir / "other.lock", other);
  auto sync = test::sync_spec({"cp", (dir / "other.lock").string(), lock_file.string()});
  auto [name, outcome] = run(input(asset_yaml("a", sync), lock, 1));
  ASSERT_TRUE(outcome) << outcome.error().display();
  EXPECT_TRUE(outcome->success);
  ASSERT_TRUE(fs::exists(lock_file));
  // Release left the other owner's file exactly as it was.
  EXPECT_EQ(test::read_file(lock_file), other);
}

// Right before its stages a sync asks whether its asset was suspended
// since it was decided: by its own server (the record not stored yet) or
// in the store. Either holds it: no stage runs and the lock goes back.
TEST(ServeSyncTask, ASuspensionDecidedOrStoredSinceTheSyncWasDecidedRunsNoStage) {
  struct Case {
    const char* what;
    bool pending;  // the server's own suspension, its record not stored yet
    bool stored;
    bool runs;
  };
  const Case cases[] = {
      {"not suspended", false, false, true},
      {"suspended by its server, not stored yet", true, false, false},
      {"suspended in the store", false, true, false},
  };
  for (const auto& c : cases) {
    test::ServeDir dir;
    auto lock = std::make_shared<storage::LocalSyncLock>(dir.state() / "locks");
    const fs::path ran = dir.state() / "ran";
    auto in = input(asset_yaml("a", test::sync_spec({"touch", ran.string()})), lock, 1);
    auto store = std::make_shared<test::MemorySuspendedStore>();
    if (c.stored) store->suspend("a");
    auto pending = std::make_shared<serve::PendingSuspensions>();
    // An unrelated pending hold checks that only the asset's own name counts.
    pending->hold("other");
    if (c.pending) pending->hold("a");
    in.suspended_store = store;
    in.pending_suspensions = pending;
    log::Capture capture;
    auto [name, outcome] = run(std::move(in));
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().display();
    EXPECT_TRUE(outcome->success) << c.what;
    EXPECT_EQ(outcome->stages.size(), c.runs ? 1u : 0u) << c.what;
    EXPECT_EQ(fs::exists(ran), c.runs) << c.what;
    // A skip logs one info line, and the lock file is gone either way, so a lock taken for a
    // skipped sync is given back.
    EXPECT_EQ(capture.find(log::Level::Info, "skipping sync, asset suspended").size(), c.runs ? 0u : 1u) << c.what;
    EXPECT_FALSE(fs::exists(dir.state() / "locks" / "a.lock")) << c.what;
  }
}

TEST(ServeSyncTask, ParseErrorsAndMissingHandlersEndBeforeAnyLockAttempt) {
  test::ServeDir dir;
  // The lock would grant, yet acquires stays empty: parsing and the sync-spec check come first.
  auto lock = std::make_shared<ScriptedLock>(std::deque<storage::Result<bool>>{true});
  auto [n1, unreadable] = run(input("spec: [unclosed", lock, 3));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().display().rfind("failed to parse compiled asset: ", 0), 0u);
  // An asset with no commands and no sync spec.
  auto bare = compile::render_compiled_asset(test::resolved_asset("a", {}, std::nullopt));
  auto [n2, no_handler] = run(input(bare, lock, 3));
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().display(), "sync spec not defined for asset 'a'");
  EXPECT_TRUE(lock->acquires.empty());
}

TEST(ServeSyncTask, WriteLockLogWarnsWhenTheTimeTextIsUnusable) {
  test::ServeDir dir;
  log::Capture capture;
  // The time text cannot be parsed, so only a warning is logged and no row is written.
  serve::write_lock_log("id", "a", 1, "waiting", "garbage");
  EXPECT_EQ(capture.find(log::Level::Warn, "failed to write lock skip log").size(), 1u);
  EXPECT_TRUE(dir.sync_rows().empty());
}

// ---- the object-store back end ------------------------------------------------


namespace {

// True only when acquire both succeeds and grants the lock, with a one-hour ttl.
async::Task<bool> take_lock(std::shared_ptr<storage::SyncLock> lock, std::string owner) {
  auto r = lock->acquire("a", 3600, owner);
  co_return r && *r;
}

async::Task<bool> lock_free(std::shared_ptr<storage::SyncLock> lock) {
  // Free when a new owner can take it (and gives it back at once).
  auto r = lock->acquire("a", 3600, "probe");
  // A refusal or a store error both count as not free.
  if (!r || !*r) co_return false;
  co_return static_cast<bool>(lock->release("a", "probe"));
}

}  // namespace

TEST(ServeSyncTask, WorksTheSameOnTheObjectStoreBackEnd) {
  test::ServeDir dir;
  tarv::test::HttpsFake fake({"bkt.s3.eu-west-1.amazonaws.com"}, "object_store_fake.py");
  tarv::test::ScopedEnv key("AWS_ACCESS_KEY_ID", "AKIDFAKE");
  tarv::test::ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "fake-secret");
  // Session and endpoint variables are cleared so the environment cannot alter or redirect
  // requests away from the fake.
  tarv::test::ScopedEnv session("AWS_SESSION_TOKEN", std::nullopt);
  tarv::test::ScopedEnv endpoint("AWS_ENDPOINT_URL", std::nullopt);
  tarv::test::ScopedEnv endpoint_s3("AWS_ENDPOINT_URL_S3", std::nullopt);
  config::BackendConfig backend;
  backend.type = "s3";
  backend.bucket = "bkt";
  backend.region = "eu-west-1";
  // An "s3" backend store serves as the sync lock.
  auto made = storage::create_remote_store(backend);
  ASSERT_TRUE(made) << made.error().display();
  std::shared_ptr<storage::SyncLock> lock = *made;

  // Free lock: taken, stages run, released.
  auto [n1, ran] = run(input(asset_yaml("a", test::sync_spec({"echo", "synced"})), lock, 1));
  ASSERT_TRUE(ran) << ran.error().display();
  ASSERT_EQ(ran->stages.size(), 1u);
  EXPECT_EQ(ran->stages[0].stdout_text, "synced\n");
  // After a run that took the lock, a new owner can take it again.
  EXPECT_TRUE(test::run_task(lock_free(lock)));

  // Held by another server: given up, and its lock stays.
  ASSERT_TRUE(test::run_task(take_lock(lock, "other-server")));
  // Two attempts against a lock held by another owner for an hour: a waiting row, then a skip row,
  // and that owner's lock survives.
  auto [n2, skipped] = run(input(asset_yaml("a", test::sync_spec({"echo", "synced"})), lock, 2));
  ASSERT_TRUE(skipped) << skipped.error().display();
  EXPECT_TRUE(skipped->stages.empty());
  EXPECT_FALSE(test::run_task(lock_free(lock)));
  EXPECT_EQ(stages_and_types(dir.sync_rows()),
            (std::vector<std::pair<std::string, std::string>>{{"lock_retry_1", "waiting"}, {"lock_retry_2", "skipped"}}));
}

}  // namespace serve_sync_task_test
