/*
 * Checks that a TaskSet hands back each task's label and outcome (a value or a TaskFailure) in the
 * order the tasks finish. It also checks that destroying the set cancels its tasks and removes the
 * child processes they started, and that cancel_all ends a task as cancelled. FrameGuard counts
 * coroutine frames through a shared atomic, so the tests can see when a frame is destroyed rather
 * than just suspended. run_sleep starts a shell that records its pid in a file, which lets the
 * test later check with kill that the process is gone.
 */
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <map>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/platform/process/process.hpp"
#include "support/async.hpp"
#include "support/files.hpp"

namespace async_task_set_test {

using namespace tarv::async;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace process = tarv::platform::process;

namespace {

Task<int> value_after(int v, Clock::duration d) {
  co_await sleep_for(d);
  co_return v;
}

Task<int> throws_after(Clock::duration d) {
  co_await sleep_for(d);
  throw std::runtime_error("boom");
}

struct Outcomes {
  std::map<std::string, int> values;
  std::map<std::string, TaskFailure> failures;
  std::vector<std::string> order;
};

Task<Outcomes> collect_mixed() {
  TaskSet<int> set(co_await asio::this_coro::executor);
  // The delays fix the finishing order: fast at 1 ms, broken at 100 ms, slow at 300 ms.
  set.spawn("slow", value_after(2, 300ms));
  set.spawn("fast", value_after(1, 1ms));
  set.spawn("broken", throws_after(100ms));
  EXPECT_EQ(set.size(), 3u);
  Outcomes out;
  while (!set.empty()) {
    auto c = co_await set.next();
    out.order.push_back(c.label);
    // The inner result tells a value from a TaskFailure; both are stored under the label the task
    // was spawned with.
    if (*c.outcome) {
      out.values[c.label] = c.outcome->value();
    } else {
      out.failures[c.label] = c.outcome->error();
    }
  }
  co_return out;
}

}  // namespace

TEST(TaskSet, YieldsValuesAndAbnormalEndsWithTheirTaskInFinishingOrder) {
  auto out = tarv::test::run_task(collect_mixed());
  EXPECT_EQ(out.order, (std::vector<std::string>{"fast", "broken", "slow"}));
  EXPECT_EQ(out.values, (std::map<std::string, int>{{"fast", 1}, {"slow", 2}}));
  ASSERT_EQ(out.failures.count("broken"), 1u);
  EXPECT_FALSE(out.failures["broken"].cancelled);
  EXPECT_EQ(out.failures["broken"].message, "boom");
}

namespace {

// Counts live task frames, so tests can see when a cancelled task is gone.
struct FrameGuard {
  std::shared_ptr<std::atomic<int>> live;
  explicit FrameGuard(std::shared_ptr<std::atomic<int>> l) : live(std::move(l)) { ++*live; }
  ~FrameGuard() { --*live; }
};

Task<int> sleep_then_write(std::shared_ptr<std::atomic<int>> live, std::shared_ptr<std::atomic<bool>> wrote) {
  // The guard lives in the coroutine frame, so the count drops only when that frame is destroyed.
  FrameGuard guard(live);
  // Sixty seconds is well past the test's 30 s bound, so a write here would mean the task was not
  // cancelled.
  co_await sleep_for(60s);
  *wrote = true;
  co_return 0;
}

Task<int> run_sleep(std::shared_ptr<std::atomic<int>> live, std::string pid_file) {
  FrameGuard guard(live);
  process::Command c;
  c.program = "sh";
  // `$$` is the shell's pid, and `exec` replaces the shell with sleep under that same pid, so the
  // file names the sleeping process.
  c.args = {"-c", "echo $$ > '" + pid_file + "'; exec sleep 60"};
  auto r = co_await process::run(std::move(c));
  co_return r ? 0 : 1;
}

pid_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  // Returns -1 for a missing or empty file, unreadable text, or a non-positive pid.
  if (in >> pid && pid > 0) return pid;
  return -1;
}

Task<bool> destroy_while_running(std::shared_ptr<std::atomic<int>> live, std::shared_ptr<std::atomic<bool>> wrote,
                                 std::filesystem::path pid_file) {
  {
    TaskSet<int> set(co_await asio::this_coro::executor);
    set.spawn("sleeper", sleep_then_write(live, wrote));
    set.spawn("child", run_sleep(live, pid_file.string()));
    // Both tasks have started once the pid file is written and both frames are alive.
    std::function<bool()> started = [&] { return read_pid(pid_file) > 0 && live->load() == 2; };
    bool ok = co_await tarv::test::poll_until(started);
    EXPECT_TRUE(ok);
  }
  // Once the set is gone, both frames must be destroyed, not merely left suspended.
  std::function<bool()> ended = [&] { return live->load() == 0; };
  co_return co_await tarv::test::poll_until(ended);
}

}  // namespace

TEST(TaskSet, DestroyingTheSetCancelsItsTasksAndKillsTheirChildren) {
  tarv::test::TempDir dir;
  auto live = std::make_shared<std::atomic<int>>(0);
  auto wrote = std::make_shared<std::atomic<bool>>(false);
  auto start = Clock::now();
  EXPECT_TRUE(tarv::test::run_task(destroy_while_running(live, wrote, dir / "pid")));
  // Far under the 60 s sleeps, so the tasks were cancelled rather than waited out.
  EXPECT_LT(Clock::now() - start, 30s);
  EXPECT_EQ(live->load(), 0);
  EXPECT_FALSE(wrote->load());
  pid_t pid = read_pid(dir / "pid");
  ASSERT_GT(pid, 0);
  // Gone entirely: neither running nor left as a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

namespace {

Task<TaskFailure> cancel_one() {
  TaskSet<int> set(co_await asio::this_coro::executor);
  set.spawn("sleeper", value_after(1, 60s));
  // Gives the task time to start its sleep before it is cancelled.
  co_await sleep_for(10ms);
  set.cancel_all();
  // A cancelled task is still handed back by next(), with its label and an error outcome.
  auto c = co_await set.next();
  EXPECT_EQ(c.label, "sleeper");
  EXPECT_FALSE(*c.outcome);
  co_return c.outcome->error();
}

}  // namespace

TEST(TaskSet, ACancelledTaskEndsAbnormallyAsCancelled) {
  auto failure = tarv::test::run_task(cancel_one());
  EXPECT_TRUE(failure.cancelled);
  EXPECT_EQ(failure.message, "task was cancelled");
}

}  // namespace async_task_set_test
