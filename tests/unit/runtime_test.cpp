#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/platform/process/process.hpp"

namespace runtime_test {

using namespace tarv::async;

namespace {

Task<int> add_on_blocking(std::shared_ptr<BlockingPool> pool, int a, int b) {
  int r = co_await spawn_blocking(pool, [a, b] { return a + b; });
  co_return r;
}

Task<void> throw_on_blocking(std::shared_ptr<BlockingPool> pool) {
  co_await spawn_blocking(pool, []() -> void { throw std::runtime_error("boom"); });
}

}  // namespace

TEST(Runtime, BlockOnRunsBlockingWork) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  EXPECT_EQ((*rt)->block_on(add_on_blocking((*rt)->blocking(), 2, 3)), 5);
  EXPECT_THROW((*rt)->block_on(throw_on_blocking((*rt)->blocking())), std::runtime_error);
  (*rt)->shutdown();
}

TEST(Runtime, SharedRuntimeIsOneInstance) {
  EXPECT_EQ(&shared_runtime(), &shared_runtime());
}

TEST(BlockingPool, ShutdownWaitsForRunningAndDropsQueued) {
  BlockingPool pool(1);
  std::atomic<int> done{0};
  std::atomic<bool> started{false};
  pool.submit([&] {
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ++done;
  });
  while (!started) std::this_thread::yield();
  pool.submit([&] { done += 10; });
  pool.shutdown();
  EXPECT_EQ(done.load(), 1);
  EXPECT_FALSE(pool.submit([] {}));
}

namespace {

enum class StopBy { RequestStop, Shutdown };

// A job that waits for a child process (under a stop check of its own
// when `nested`) and reports how the wait ended.
struct SleepingChildJob {
  bool nested;
  std::shared_ptr<std::atomic<bool>> started;
  std::shared_ptr<std::atomic<int>> ended;  // -1 while running, else the ProcessError code or 100 for success
  void operator()() const {
    std::optional<StopCheckScope> own;
    if (nested) own.emplace([] { return false; });
    *started = true;
    auto ran = tarv::platform::process::run_blocking(tarv::platform::process::Command{"sleep", {"60"}});
    *ended = ran ? 100 : static_cast<int>(ran.error().code);
  }
};

}  // namespace

// The pool's stop reaches what its running jobs wait for, also under a
// job's own stop check, both when asked for and at shutdown.
TEST(BlockingPool, ItsStopEndsTheChildProcessARunningJobWaitsFor) {
  for (StopBy by : {StopBy::RequestStop, StopBy::Shutdown}) {
    for (bool nested : {false, true}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(by)) + (nested ? " nested" : ""));
      BlockingPool pool(2);
      auto started = std::make_shared<std::atomic<bool>>(false);
      auto ended = std::make_shared<std::atomic<int>>(-1);
      ASSERT_TRUE(pool.submit(SleepingChildJob{nested, started, ended}));
      while (!*started) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      const auto asked = std::chrono::steady_clock::now();
      if (by == StopBy::RequestStop) {
        pool.request_stop();
        EXPECT_TRUE(pool.stop_requested());
        while (*ended < 0 && std::chrono::steady_clock::now() - asked < std::chrono::seconds(30)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      pool.shutdown();
      EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
      EXPECT_EQ(ended->load(), static_cast<int>(tarv::platform::process::ProcessError::Code::Stopped));
    }
  }
}

// Threads that went idle and left must not count against the cap: a
// pool whose cap has been reached many times over keeps running jobs.
TEST(BlockingPool, KeepsServingAfterFarMoreThreadsThanItsCapHaveComeAndGone) {
  constexpr std::size_t kCap = 4;
  BlockingPool pool(kCap, nullptr, std::chrono::milliseconds(20));
  std::mutex mu;
  std::condition_variable cv;
  for (int round = 0; round < 25; ++round) {
    // kCap jobs that only finish together need kCap threads at once.
    std::size_t arrived = 0;
    std::size_t finished = 0;
    for (std::size_t i = 0; i < kCap; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        std::unique_lock lock(mu);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [&] { return arrived == kCap; });
        ++finished;
        cv.notify_all();
      }));
    }
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return finished == kCap; }))
          << "round " << round << ": " << arrived << " of " << kCap << " jobs started";
    }
    EXPECT_LE(pool.live_threads(), kCap);
    // Every thread idles out before the next round.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pool.live_threads() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(pool.live_threads(), 0u);
  }
  pool.shutdown();
}

// A burst makes threads; the steady load after it needs one or two. Work
// handed round every idle thread in turn keeps them all alive for good
// (the pool only grows); going to the thread idle the shortest time, it
// leaves the others idle until they go.
TEST(BlockingPool, TheThreadsABurstMadeGoWhileASteadyTrickleOfJobsGoesOn) {
  constexpr std::size_t kBurst = 16;
  BlockingPool pool(64, nullptr, std::chrono::milliseconds(200));
  std::mutex mu;
  std::condition_variable cv;
  std::size_t arrived = 0;
  for (std::size_t i = 0; i < kBurst; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      std::unique_lock lock(mu);
      ++arrived;
      cv.notify_all();
      cv.wait(lock, [&] { return arrived == kBurst; });
    }));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == kBurst; }));
  }
  ASSERT_EQ(pool.live_threads(), kBurst);

  // A job every millisecond: each of the burst's threads would get one
  // every 16 ms or so if they took turns, far within their idle time.
  std::size_t sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.live_threads() > 3 && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(pool.submit([] {}));
    ++sent;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LE(pool.live_threads(), 3u) << "after " << sent << " jobs";
  pool.shutdown();
}

// The system may refuse the pool a new thread (the process or user limit
// reached, which counts threads): the job then waits in the queue for a
// thread, as at the cap, and is neither thrown back at the caller (a
// coroutine awaiting blocking work would end with it) nor dropped.
TEST(BlockingPool, AJobWhoseThreadTheSystemRefusesWaitsForOneInsteadOfFailing) {
  struct Unhook {
    ~Unhook() { test_hook_refuse_new_thread = nullptr; }
  } unhook;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  bool release = false;
  int ran = 0;
  auto count = [&] {
    std::lock_guard lock(mu);
    ++ran;
    cv.notify_all();
  };
  auto wait_for_runs = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return ran == n; });
  };

  // One thread runs a job; the next job's thread is refused.
  BlockingPool pool(4, nullptr, std::chrono::seconds(10));
  ASSERT_TRUE(pool.submit([&] {
    std::unique_lock lock(mu);
    busy = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return busy; }));
  }
  test_hook_refuse_new_thread = [] { return true; };
  bool queued = false;
  EXPECT_NO_THROW(queued = pool.submit(count));
  EXPECT_TRUE(queued);
  EXPECT_EQ(pool.live_threads(), 1u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(ran, 0);
    release = true;
    cv.notify_all();
  }
  EXPECT_TRUE(wait_for_runs(1)) << "the queued job did not run on the thread that freed";
  pool.shutdown();

  // No thread at all: the job waits for the next thread the pool can make.
  BlockingPool empty(4, nullptr, std::chrono::seconds(10));
  queued = false;
  EXPECT_NO_THROW(queued = empty.submit(count));
  EXPECT_TRUE(queued);
  EXPECT_EQ(empty.live_threads(), 0u);
  test_hook_refuse_new_thread = nullptr;
  ASSERT_TRUE(empty.submit(count));
  EXPECT_TRUE(wait_for_runs(3));
  empty.shutdown();
}

namespace {

// Notes on which thread it was destroyed, unless moved from.
struct Dropped {
  std::shared_ptr<std::atomic<int>> where;  // 1: on a pool thread of a runtime, 2: elsewhere
  Dropped() = default;
  explicit Dropped(std::shared_ptr<std::atomic<int>> w) : where(std::move(w)) {}
  Dropped(Dropped&& other) noexcept : where(std::move(other.where)) {}
  Dropped& operator=(Dropped&&) = delete;
  ~Dropped() {
    if (where) *where = Runtime::of_blocking_thread() ? 1 : 2;
  }
};

// Waits until released, then returns a Dropped.
struct SlowJob {
  std::shared_ptr<std::atomic<bool>> release;
  std::shared_ptr<std::atomic<int>> where;
  Dropped operator()() const {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Dropped(where);
  }
};

Task<Dropped> slow_result(std::shared_ptr<BlockingPool> pool, std::shared_ptr<std::atomic<bool>> release,
                          std::shared_ptr<std::atomic<int>> where) {
  SlowJob job{std::move(release), std::move(where)};
  Dropped d = co_await spawn_blocking(pool, std::move(job));
  co_return d;
}

Task<int> value_later_ms(int ms) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return ms;
}

Task<std::size_t> race_slow_result(std::shared_ptr<BlockingPool> pool, std::shared_ptr<std::atomic<bool>> release,
                                   std::shared_ptr<std::atomic<int>> where) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto r = co_await (slow_result(pool, release, where) || value_later_ms(50));
  co_return r.index();
}

}  // namespace

// A coroutine waiting on a pool job can be cancelled: it resumes at once;
// the job runs to its end and its result is dropped on the pool.
TEST(Runtime, WaitOnABlockingJobIsCancellable) {
  Runtime rt(2);
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto where = std::make_shared<std::atomic<int>>(0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rt.block_on(race_slow_result(rt.blocking(), release, where)), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(where->load(), 0);  // still running
  *release = true;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (where->load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(where->load(), 1);
  rt.shutdown();
}

namespace {

Task<int> value_later(int v) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
  co_await timer.async_wait(boost::asio::use_awaitable);
  co_return v;
}

}  // namespace

TEST(Runtime, OfFindsTheRuntimeOwningAnExecutor) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  EXPECT_EQ(Runtime::of((*rt)->executor()), rt->get());
  boost::asio::io_context other;
  EXPECT_EQ(Runtime::of(other.get_executor()), nullptr);
}

TEST(Runtime, ShutdownWaitsForBlockingJobsThatAwaitTheWorkers) {
  auto rt = Runtime::create();
  ASSERT_TRUE(rt);
  Runtime* r = rt->get();
  std::atomic<int> got{0};
  std::atomic<bool> started{false};
  r->blocking()->submit([r, &got, &started] {
    started = true;
    got = r->block_on(value_later(7));
  });
  while (!started) std::this_thread::yield();
  r->shutdown();
  EXPECT_EQ(got.load(), 7);
}

namespace {

Task<Runtime*> owner_seen_on_blocking(std::shared_ptr<BlockingPool> pool) {
  Runtime* seen = co_await spawn_blocking(pool, [] { return Runtime::of_blocking_thread(); });
  co_return seen;
}

}  // namespace

TEST(Runtime, BlockingThreadsKnowTheirRuntime) {
  Runtime rt(2);
  EXPECT_EQ(Runtime::of_blocking_thread(), nullptr);
  EXPECT_EQ(rt.block_on(owner_seen_on_blocking(rt.blocking())), &rt);
  // A pool of its own belongs to no runtime.
  auto pool = std::make_shared<BlockingPool>(2);
  EXPECT_EQ(rt.block_on(owner_seen_on_blocking(pool)), nullptr);
  pool->shutdown();
}

}  // namespace runtime_test
