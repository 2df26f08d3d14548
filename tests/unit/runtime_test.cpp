#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/async/runtime.hpp"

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
