#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/serve/lock_release_retry.hpp"
#include "runtime/serve/sync_task.hpp"
#include "runtime/storage/local_sync_lock.hpp"
#include "runtime/trace/event.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/files.hpp"
#include "support/serve_dir.hpp"

namespace serve_lock_release_retry_test {

using namespace tarv;
using namespace std::chrono_literals;
using serve::ReleaseRetryingLock;
using Call = std::pair<std::string, std::string>;  // lock name, owner

namespace {

// A lock store whose releases fail as scripted (true: fails; the last
// answer repeats) and that records every call; its acquires answer from
// `acquire_answers` while it lasts, then take the lock.
class FlakyLock : public storage::SyncLock {
 public:
  explicit FlakyLock(std::deque<bool> release_fails) : fails_(std::move(release_fails)) {}
  storage::Result<bool> acquire(const std::string& name, std::uint64_t, const std::string& owner) override {
    std::lock_guard lock(mu_);
    acquires.push_back({name, owner});
    if (acquire_answers.empty()) return true;
    auto answer = acquire_answers.front();
    acquire_answers.pop_front();
    return answer;
  }
  storage::Result<void> release(const std::string& name, const std::string& owner) override {
    std::lock_guard lock(mu_);
    releases.push_back({name, owner});
    const bool failing = fails_.front();
    if (fails_.size() > 1) fails_.pop_front();
    if (failing) return fail(storage::StorageError::from_io(IoError::other("read-only")));
    return {};
  }
  std::vector<Call> calls_of_release() {
    std::lock_guard lock(mu_);
    return releases;
  }
  std::vector<Call> acquires, releases;
  std::deque<storage::Result<bool>> acquire_answers;

 private:
  std::mutex mu_;
  std::deque<bool> fails_;
};

std::string field(const log::Event& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

const char* const kGivenBack = "released sync lock after an earlier failure";
const char* const kAnotherOwners = "lock not released: it belongs to another execution";

// The local lock store with the requests a bucket may leave unanswered.
// The acquires of `stored_unanswered` store the lock, those of
// `unanswered` do not; then both wait until the gate opens. The releases
// of `hanging_releases` wait until the gate opens or the calling thread's
// stop check says stop (as an HTTP request does), and then fail.
class UnansweredLock : public storage::LocalSyncLock {
 public:
  using storage::LocalSyncLock::LocalSyncLock;
  storage::Result<bool> acquire(const std::string& name, std::uint64_t ttl, const std::string& owner) override {
    if (stored_unanswered.count(name)) {
      auto taken = storage::LocalSyncLock::acquire(name, ttl, owner);
      wait_for_gate();
      return taken;
    }
    if (unanswered.count(name)) {
      wait_for_gate();
      return fail(storage::StorageError::from_io(IoError::other("timed out")));
    }
    return storage::LocalSyncLock::acquire(name, ttl, owner);
  }
  storage::Result<void> release(const std::string& name, const std::string& owner) override {
    if (hanging_releases.count(name)) {
      const std::function<bool()>* stop = async::this_thread_stop_check();
      while (!open_ && !(stop && (*stop)())) std::this_thread::sleep_for(10ms);
      if (!open_) return fail(storage::StorageError::from_io(IoError::other("stopped")));
    }
    return storage::LocalSyncLock::release(name, owner);
  }
  void open_gate() { open_ = true; }

  std::set<std::string> stored_unanswered, unanswered, hanging_releases;  // set before any call
  std::atomic<int> waiting{0};  // acquires waiting at the gate

 private:
  void wait_for_gate() {
    ++waiting;
    while (!open_) std::this_thread::sleep_for(10ms);
    --waiting;
  }
  std::atomic<bool> open_{false};
};

// Whether another owner's lock of `name` is in `dir`: one more taker is
// refused.
bool held_by_another(const std::filesystem::path& dir, const std::string& name) {
  storage::LocalSyncLock third(dir);
  auto taken = third.acquire(name, 60, "third-owner");
  return taken && !*taken;
}

}  // namespace

TEST(ServeLockReleaseRetry, AReleaseThatFailedIsTriedAgainByOwnerAndLoggedOnceWhenItWorks) {
  auto inner = std::make_shared<FlakyLock>(std::deque<bool>{true, true, false});
  ReleaseRetryingLock locks(inner);
  log::Capture capture;
  auto released = locks.release("a", "owner-1");
  ASSERT_FALSE(released);
  EXPECT_EQ(released.error().display(), "I/O error: read-only");
  EXPECT_EQ(locks.left(), (std::map<std::string, std::string>{{"a", "owner-1"}}));

  auto still = locks.retry_releases();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].name, "a");
  EXPECT_EQ(still[0].owner, "owner-1");
  EXPECT_EQ(still[0].error, "I/O error: read-only");
  EXPECT_TRUE(capture.find(log::Level::Info, kGivenBack).empty());

  EXPECT_TRUE(locks.retry_releases().empty());
  EXPECT_TRUE(locks.left().empty());
  EXPECT_TRUE(locks.retry_releases().empty());  // nothing left to try
  EXPECT_EQ(inner->calls_of_release(), (std::vector<Call>{{"a", "owner-1"}, {"a", "owner-1"}, {"a", "owner-1"}}));
  auto given_back = capture.find(log::Level::Info, kGivenBack);
  ASSERT_EQ(given_back.size(), 1u);
  EXPECT_EQ(field(given_back[0], "asset_name"), "a");
  EXPECT_EQ(field(given_back[0], "execution_id"), "owner-1");
}

TEST(ServeLockReleaseRetry, TheNextAttemptAtALockFirstGivesBackTheOneLeftBehind) {
  // The second release still fails: the attempt fails with its error and
  // takes nothing; the third works and the lock is then taken.
  auto inner = std::make_shared<FlakyLock>(std::deque<bool>{true, true, false});
  ReleaseRetryingLock locks(inner);
  log::Capture capture;
  ASSERT_FALSE(locks.release("a", "owner-1"));
  ASSERT_TRUE(locks.acquire("b", 60, "owner-b").value());  // another lock is not held up

  auto refused = locks.acquire("a", 60, "owner-2");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "I/O error: read-only");
  EXPECT_EQ(inner->acquires, (std::vector<Call>{{"b", "owner-b"}}));

  auto taken = locks.acquire("a", 60, "owner-2");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken);
  EXPECT_EQ(inner->acquires, (std::vector<Call>{{"b", "owner-b"}, {"a", "owner-2"}}));
  EXPECT_EQ(inner->calls_of_release(), (std::vector<Call>{{"a", "owner-1"}, {"a", "owner-1"}, {"a", "owner-1"}}));
  EXPECT_TRUE(locks.left().empty());
  EXPECT_EQ(capture.find(log::Level::Info, kGivenBack).size(), 1u);
}

TEST(ServeLockReleaseRetry, ARunTriesAgainEveryFewSecondsUntilItsStopAndOnceMoreAtTheEnd) {
  auto inner = std::make_shared<FlakyLock>(std::deque<bool>{true, true, true, false});
  auto locks = std::make_shared<ReleaseRetryingLock>(inner);
  ASSERT_FALSE(locks->release("a", "owner-1"));
  ASSERT_FALSE(locks->release("b", "owner-2"));  // "a" fails once more, then every release works
  log::Capture capture;
  async::Runtime rt(2);
  auto waited = rt.block_on([](std::shared_ptr<ReleaseRetryingLock> locks) -> async::Task<bool> {
    async::WatchSender<bool> stop(co_await async::asio::this_coro::executor, false);
    auto start = async::Clock::now();
    auto retries = serve::retry_releases_until_stop(locks, stop.subscribe());
    auto both_given_back = test::poll_until([locks] { return locks->left().empty(); }, 30s);
    using namespace async::asio::experimental::awaitable_operators;
    auto first = co_await (std::move(retries) || std::move(both_given_back));
    // The retries run until the stop: the wait for both ends first.
    if (first.index() != 1 || !std::get<1>(first)) co_return false;
    if (async::Clock::now() - start < serve::kReleaseRetryInterval) co_return false;
    co_return true;
  }(locks));
  EXPECT_TRUE(waited);
  EXPECT_EQ(capture.find(log::Level::Info, kGivenBack).size(), 2u);

  // At the end of a run, what is still left is tried once more, and what
  // stays is a warning.
  auto stuck = std::make_shared<ReleaseRetryingLock>(std::make_shared<FlakyLock>(std::deque<bool>{true}));
  ASSERT_FALSE(stuck->release("c", "owner-3"));
  rt.block_on(serve::release_left_locks(stuck));
  auto warned = capture.find(log::Level::Warn, "sync lock left behind");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "asset_name"), "c");
  EXPECT_EQ(field(warned[0], "execution_id"), "owner-3");
  EXPECT_EQ(field(warned[0], "error"), "I/O error: read-only");
}

TEST(ServeLockReleaseRetry, AnAcquireThatFailedInTheStoreIsGivenBackByOwnerLater) {
  // A time-out or a lost answer may have stored the lock all the same; an
  // error before any request (a name refused) stored nothing.
  auto inner = std::make_shared<FlakyLock>(std::deque<bool>{false});
  inner->acquire_answers = {fail(storage::StorageError::from_io(IoError::other("timed out"))),
                            fail(storage::StorageError::invalid_filename("b/c"))};
  ReleaseRetryingLock locks(inner);
  log::Capture capture;
  ASSERT_FALSE(locks.acquire("a", 60, "owner-1"));
  ASSERT_FALSE(locks.acquire("b/c", 60, "owner-2"));
  EXPECT_EQ(locks.left(), (std::map<std::string, std::string>{{"a", "owner-1"}}));
  EXPECT_TRUE(locks.retry_releases().empty());
  EXPECT_EQ(inner->calls_of_release(), (std::vector<Call>{{"a", "owner-1"}}));
  EXPECT_TRUE(locks.left().empty());
  // Not a lock known to have been taken: nothing said about it.
  EXPECT_TRUE(capture.find(log::Level::Info, kGivenBack).empty());
}

TEST(ServeLockReleaseRetry, TheEndOfARunGivesBackEveryLockStillHeldAndTakesNoMore) {
  // A sync cut off at the grace deadline: its own release has not reached
  // the store when the run ends.
  auto inner = std::make_shared<FlakyLock>(std::deque<bool>{false});
  auto locks = std::make_shared<ReleaseRetryingLock>(inner);
  ASSERT_TRUE(locks->acquire("a", 60, "owner-1").value());
  ASSERT_TRUE(locks->acquire("b", 60, "owner-2").value());
  ASSERT_TRUE(locks->release("b", "owner-2"));
  EXPECT_EQ(locks->held(), (std::map<std::string, std::string>{{"a", "owner-1"}}));
  log::Capture capture;
  async::Runtime rt(2);
  rt.block_on(serve::release_left_locks(locks));
  EXPECT_EQ(inner->calls_of_release(), (std::vector<Call>{{"b", "owner-2"}, {"a", "owner-1"}}));
  EXPECT_TRUE(locks->held().empty());
  EXPECT_TRUE(capture.find(log::Level::Warn, "sync lock left behind").empty());
  // The cut-off sync's own release, coming late, finds it given back.
  EXPECT_TRUE(locks->release("a", "owner-1"));
  EXPECT_EQ(inner->calls_of_release().size(), 2u);
  // Nothing is taken once the run ends.
  auto taken = locks->acquire("c", 60, "owner-3");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(*taken);
  EXPECT_EQ(inner->acquires.size(), 2u);
}

TEST(ServeLockReleaseRetry, TheEndOfARunWaitsForCallsUnderWayOnlyAShortWhileAndGivesTheirLocksBackByOwner) {
  // "a": an acquire whose lock was stored but whose answer never comes;
  // "c": one that stored nothing while another owner holds the lock;
  // "b": a lock handed out whose release is never answered.
  test::TempDir dir;
  auto inner = std::make_shared<UnansweredLock>(dir / "locks");
  inner->stored_unanswered = {"a"};
  inner->unanswered = {"c"};
  inner->hanging_releases = {"b"};
  storage::LocalSyncLock other(dir / "locks");
  ASSERT_TRUE(other.acquire("c", 600, "other-owner").value());
  auto locks = std::make_shared<ReleaseRetryingLock>(inner);
  ASSERT_TRUE(locks->acquire("b", 600, "owner-b").value());
  std::thread acquire_a([locks] { (void)locks->acquire("a", 600, "owner-a"); });
  std::thread acquire_c([locks] { (void)locks->acquire("c", 600, "owner-c"); });
  while (inner->waiting < 2) std::this_thread::sleep_for(10ms);

  log::Capture capture;
  std::promise<std::vector<ReleaseRetryingLock::Left>> ended;
  auto left = ended.get_future();
  std::thread end_of_run([locks, &ended] { ended.set_value(locks->close_and_release()); });
  const bool returned = left.wait_for(60s) == std::future_status::ready;
  inner->open_gate();  // lets every thread end, also after a failure
  end_of_run.join();
  acquire_a.join();
  acquire_c.join();
  ASSERT_TRUE(returned) << "the end of the run waited for the unanswered requests";

  auto still = left.get();
  ASSERT_EQ(still.size(), 1u);
  EXPECT_EQ(still[0].name, "b");
  EXPECT_EQ(still[0].owner, "owner-b");
  EXPECT_EQ(still[0].error, "I/O error: stopped");
  // Given back by owner though its acquire never answered.
  EXPECT_FALSE(std::filesystem::exists(dir / "locks" / "a.lock"));
  // So is "c": another owner's lock found there stays, and is no news.
  EXPECT_TRUE(held_by_another(dir / "locks", "c"));
  EXPECT_EQ(capture.find(log::Level::Info, kAnotherOwners).size(), 1u);
  EXPECT_TRUE(capture.find(log::Level::Warn, kAnotherOwners).empty());
}

TEST(ServeLockReleaseRetry, AnotherOwnersLockMetByTheReleaseOfAFailedAcquireIsNoWarning) {
  // The acquire failed and stored nothing; another server holds the lock.
  test::TempDir dir;
  auto inner = std::make_shared<UnansweredLock>(dir / "locks");
  inner->unanswered = {"a"};
  inner->open_gate();
  storage::LocalSyncLock other(dir / "locks");
  ASSERT_TRUE(other.acquire("a", 600, "other-owner").value());
  ReleaseRetryingLock locks(inner);
  ASSERT_FALSE(locks.acquire("a", 600, "owner-1"));
  log::Capture capture(log::Level::Trace);
  EXPECT_TRUE(locks.retry_releases().empty());
  EXPECT_TRUE(locks.left().empty());
  EXPECT_TRUE(held_by_another(dir / "locks", "a"));
  EXPECT_EQ(capture.find(log::Level::Info, kAnotherOwners).size(), 1u);
  for (const auto& event : capture.events()) {
    EXPECT_LT(static_cast<int>(event.level), static_cast<int>(log::Level::Warn)) << event.message;
  }
  EXPECT_TRUE(capture.find(log::Level::Info, kGivenBack).empty());
}

TEST(ServeLockReleaseRetry, TheRetriesEndAtTheStop) {
  auto locks = std::make_shared<ReleaseRetryingLock>(std::make_shared<FlakyLock>(std::deque<bool>{true}));
  async::Runtime rt(2);
  const auto start = std::chrono::steady_clock::now();
  rt.block_on([](std::shared_ptr<ReleaseRetryingLock> locks) -> async::Task<void> {
    async::WatchSender<bool> stop(co_await async::asio::this_coro::executor, false);
    auto receiver = stop.subscribe();
    stop.send(true);
    co_await serve::retry_releases_until_stop(locks, std::move(receiver));
  }(locks));
  EXPECT_LT(std::chrono::steady_clock::now() - start, serve::kReleaseRetryInterval);
}

TEST(ServeLockReleaseRetry, AnAssetWhoseLockReleaseFailedIsSyncedAgainAtOnce) {
  test::ServeDir dir;
  auto inner = std::make_shared<FlakyLock>(std::deque<bool>{true, false});
  auto locks = std::make_shared<ReleaseRetryingLock>(inner);
  log::Capture capture;
  auto yaml = compile::render_compiled_asset(
      test::resolved_asset("a", {test::command("c", {"true"})}, test::sync_spec({"true"})));
  auto sync_once = [&] {
    serve::SyncTaskInput in;
    in.asset_name = "a";
    in.compiled_yaml = yaml;
    in.sync_lock = locks;
    in.lock_settings = serve::LockSettings{120, 600, 2};
    return test::run_task(serve::run_sync_task(std::move(in)));
  };
  auto first = sync_once();
  ASSERT_TRUE(first.second);
  EXPECT_EQ(capture.find(log::Level::Warn, "failed to release sync lock").size(), 1u);
  auto second = sync_once();
  ASSERT_TRUE(second.second);
  ASSERT_EQ(second.second->stages.size(), 1u);  // ran: no wait for its own old lock
  ASSERT_EQ(inner->acquires.size(), 2u);
  const std::string owner1 = inner->acquires[0].second, owner2 = inner->acquires[1].second;
  EXPECT_EQ(inner->calls_of_release(), (std::vector<Call>{{"a", owner1}, {"a", owner1}, {"a", owner2}}));
  EXPECT_EQ(capture.find(log::Level::Info, kGivenBack).size(), 1u);
  EXPECT_TRUE(locks->left().empty());
}

}  // namespace serve_lock_release_retry_test
