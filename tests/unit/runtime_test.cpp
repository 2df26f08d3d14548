#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"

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
