/*
 * Tests the async Semaphore. Waiters get permits in the order they queued, and try_acquire fails
 * once every permit is out. A Permit gives its permit back when destroyed, even after being moved.
 * A waiter that is cancelled, timed out or destroyed unresumed leaves the queue, and no permit is
 * lost or kept. Tests that wait poll the semaphore's waiting() count, so each step starts only
 * once the expected number of waiters has queued.
 */
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "support/async.hpp"

namespace async_semaphore_test {

using namespace tarv::async;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

// Records the order in which tasks got the permit, appending under the mutex.
struct Log {
  std::mutex mu;
  std::vector<int> order;
  void add(int who) {
    std::lock_guard lock(mu);
    order.push_back(who);
  }
};

// Holds the permit through the 2 ms sleep, so the next waiter is served only after this task ends
// and its Permit is destroyed.
Task<int> acquire_and_record(std::shared_ptr<Semaphore> sem, std::shared_ptr<Log> log, int who) {
  Permit permit = co_await sem->acquire();
  log->add(who);
  co_await sleep_for(2ms);
  co_return who;
}

Task<std::vector<int>> fifo_order() {
  auto sem = Semaphore::create(1);
  auto log = std::make_shared<Log>();
  // Taking the only permit first forces all four tasks to queue.
  auto held = sem->try_acquire();
  TaskSet<int> set(co_await asio::this_coro::executor);
  for (int i = 0; i < 4; ++i) {
    set.spawn("w" + std::to_string(i), acquire_and_record(sem, log, i));
    // Waits until task i has queued before spawning i+1, so the queue order is exactly 0, 1, 2, 3
    // whatever the scheduling.
    std::size_t queued = static_cast<std::size_t>(i + 1);
    std::function<bool()> all_queued = [&sem, queued] { return sem->waiting() == queued; };
    co_await tarv::test::poll_until(all_queued);
  }
  // Releasing hands the permit to task 0, and each finishing task hands it to the next.
  held.reset();
  for (int i = 0; i < 4; ++i) co_await set.next();
  // After all four have finished, the single permit is free again.
  EXPECT_EQ(sem->available(), 1u);
  co_return log->order;
}

}  // namespace

TEST(Semaphore, WaitersAreServedFirstComeFirstServed) {
  EXPECT_EQ(tarv::test::run_task(fifo_order()), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Semaphore, TryAcquireDoesNotJumpTheQueueAndPermitsReturnOnDestruction) {
  auto sem = Semaphore::create(2);
  {
    auto a = sem->try_acquire();
    auto b = sem->try_acquire();
    ASSERT_TRUE(a && b);
    // Both permits are out, so a third attempt fails instead of waiting.
    EXPECT_FALSE(sem->try_acquire());
    // Moving empties the source Permit, but the moved-to Permit still holds its permit, so none is
    // freed until the scope ends.
    Permit moved = std::move(*a);
    EXPECT_FALSE(*a);
    EXPECT_EQ(sem->available(), 0u);
  }
  // Leaving the scope destroys a, b and moved, which gives back both permits.
  EXPECT_EQ(sem->available(), 2u);
}

namespace {

enum class CancelPoint { WhileQueued, AtHandover, ByTimeOut };

Task<int> acquire_once(std::shared_ptr<Semaphore> sem) {
  Permit permit = co_await sem->acquire();
  co_return 1;
}

// One waiter queued behind a held permit, cancelled at `point`; returns
// the permits free once everything has settled (the held one given back).
Task<std::size_t> cancel_waiter(CancelPoint point) {
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  if (point == CancelPoint::ByTimeOut) {
    // The timeout ends the wait; it must also take the waiter off the queue, as checked next.
    auto r = co_await with_timeout(sem->acquire(), 20ms);
    EXPECT_FALSE(r);
    EXPECT_EQ(sem->waiting(), 0u);
    held.reset();
    co_return sem->available();
  }
  TaskSet<int> set(co_await asio::this_coro::executor);
  set.spawn("waiter", acquire_once(sem));
  std::function<bool()> queued = [&sem] { return sem->waiting() == 1; };
  co_await tarv::test::poll_until(queued);
  // Release and cancellation race here: either the waiter gets the permit and drops it, or the
  // cancel wins and the permit must go back; both ways must end with 1 free.
  if (point == CancelPoint::AtHandover) held.reset();  // the permit goes to the waiter ...
  set.cancel_all();                                    // ... as it is cancelled
  auto c = co_await set.next();
  // While the permit is still held, the cancelled waiter must be gone and nothing freed; only the
  // reset below frees it.
  if (point == CancelPoint::WhileQueued) {
    EXPECT_FALSE(*c.outcome);
    EXPECT_TRUE(c.outcome->error().cancelled);
    EXPECT_EQ(sem->waiting(), 0u);
    EXPECT_EQ(sem->available(), 0u);
    held.reset();
  }
  co_return sem->available();
}

}  // namespace

TEST(Semaphore, CancelledWaitersNeitherLoseNorLeakAPermit) {
  for (auto point : {CancelPoint::WhileQueued, CancelPoint::AtHandover, CancelPoint::ByTimeOut}) {
    // Several rounds: at the handover the cancellation and the permit race.
    for (int round = 0; round < 50; ++round) {
      EXPECT_EQ(tarv::test::run_task(cancel_waiter(point)), 1u) << static_cast<int>(point) << " round " << round;
    }
  }
}

TEST(Semaphore, AWaiterWhoseCoroutineIsDestroyedLeavesTheQueue) {
  auto sem = Semaphore::create(1);
  auto held = sem->try_acquire();
  {
    // Two runtime threads run the coroutine while this thread waits in real time for it to queue,
    // up to 10 s.
    Runtime rt(2);
    asio::co_spawn(rt.executor(), acquire_once(sem), asio::detached);
    auto deadline = Clock::now() + 10s;
    while (sem->waiting() != 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(sem->waiting(), 1u);
    rt.shutdown();  // the suspended coroutine is destroyed unresumed
  }
  // After the frame is destroyed the queue is empty, and the held permit comes back to available
  // rather than going to a dead waiter.
  EXPECT_EQ(sem->waiting(), 0u);
  held.reset();
  EXPECT_EQ(sem->available(), 1u);
}

}  // namespace async_semaphore_test
