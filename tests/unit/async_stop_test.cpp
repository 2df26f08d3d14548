// Stopping a task from outside the runtime: the task is cancelled, what it
// started ends with it, and the wait returns only after that.
#include "runtime/async/runtime.hpp"
#include "runtime/async/stop.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "runtime/platform/process/process.hpp"
#include "support/files.hpp"

namespace async_stop_test {

namespace {

namespace async = tarv::async;
namespace process = tarv::platform::process;
using std::chrono::steady_clock;

// The shell writes its own pid and then execs sleep, so that pid is now the sleep process; yields
// its exit code, or -1 when running fails.
async::Task<int> sleeper_status(std::string pid_file) {
  process::Command c;
  c.program = "sh";
  c.args = {"-c", "echo $$ > '" + pid_file + "'; exec sleep 30"};
  auto r = co_await process::run(std::move(c));
  co_return r ? r->status.code : -1;
}

async::Task<int> value(int v) { co_return v; }

async::Task<int> throws() {
  // The co_await makes this function a coroutine, so the exception leaves through the task when it
  // is run.
  co_await value(0);
  throw std::runtime_error("boom");
}

// Lets a test see whether the task body ever ran.
async::Task<int> marks(std::atomic<bool>* started) {
  started->store(true);
  co_return 1;
}

// Tries 400 times at 25 ms intervals, about 10 s; an empty or partly written file reads no
// positive pid and is tried again.
pid_t wait_for_pid(const std::filesystem::path& file) {
  for (int i = 0; i < 400; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return -1;
}

TEST(AsyncStop, InterruptCancelsTheTaskAndKillsItsChild) {
  tarv::test::TempDir dir;
  auto rt = async::Runtime::create();
  ASSERT_TRUE(rt);
  const auto pid_file = dir / "pid";
  int polls = 0;
  pid_t pid = -1;
  // Interrupts once the child has started, as Ctrl-C would.
  std::function<bool()> interrupted = [&] {
    ++polls;
    if (pid < 0) pid = wait_for_pid(pid_file);
    return true;
  };
  auto start = steady_clock::now();
  // The stop callback is polled every 20 ms.
  auto r = async::block_on_until_stopped(**rt, sleeper_status(pid_file.string()), std::make_shared<async::StopSource>(),
                                         interrupted, std::chrono::milliseconds(20));
  // Well under the child's 30 s sleep, so the child was killed, not waited for.
  EXPECT_LT(steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_FALSE(r);
  // The first poll already stopped the task, so no second poll occurred.
  EXPECT_EQ(polls, 1);
  ASSERT_GT(pid, 0);
  // Signal 0 only checks that the pid exists; ESRCH shows the child was both killed and reaped.
  EXPECT_EQ(::kill(pid, 0), -1);  // killed and reaped: no zombie either
  EXPECT_EQ(errno, ESRCH);
  (*rt)->shutdown();
}

TEST(AsyncStop, UnstoppedTasksGiveTheirValueOrException) {
  auto rt = async::Runtime::create();
  ASSERT_TRUE(rt);
  auto never = [] { return false; };
  EXPECT_EQ(async::block_on_until_stopped(**rt, value(7), std::make_shared<async::StopSource>(), never), 7);
  EXPECT_THROW(async::block_on_until_stopped(**rt, throws(), std::make_shared<async::StopSource>(), never),
               std::runtime_error);

  // A stop requested before the start starts nothing.
  auto stop = std::make_shared<async::StopSource>();
  stop->request();
  std::atomic<bool> started{false};
  // With the stop already requested, the result is empty and the task never starts.
  EXPECT_FALSE(async::block_on_until_stopped(**rt, marks(&started), stop));
  EXPECT_FALSE(started.load());
  (*rt)->shutdown();
}

TEST(AsyncStop, RequestFromAnotherThreadWakesEveryWaiter) {
  auto rt = async::Runtime::create();
  ASSERT_TRUE(rt);
  auto stop = std::make_shared<async::StopSource>();
  std::vector<std::future<void>> waits;
  for (int i = 0; i < 4; ++i)
    waits.push_back(async::asio::co_spawn((*rt)->executor(), async::stopped(stop), async::asio::use_future));
  // The request comes from a thread outside the runtime, and every waiter must still finish within
  // 20 s.
  std::thread requester([stop] { stop->request(); });
  requester.join();
  for (auto& w : waits) EXPECT_EQ(w.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  stop->request();  // a second request is harmless
  EXPECT_TRUE(stop->requested());
  (*rt)->shutdown();
}

}  // namespace

}  // namespace async_stop_test
