/*
 * Checks that the two branches of one task, joined with `&&`, never run at the same time, while
 * separate tasks started from a TaskSet still run in parallel. It also checks that a task strand
 * is always built over the runtime's bare worker executor. enter_often flags overlap through a
 * shared counter: it bumps the counter on entry, busy-waits, drops it and then posts itself back
 * to the executor. The overlap check runs three ways: block_on, block_on_until_stopped, and a
 * co_spawn straight onto the worker executor through on_strand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/stop.hpp"
#include "runtime/async/strand.hpp"
#include "runtime/async/task_set.hpp"

namespace async_strand_test {

using namespace tarv::async;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Two branches of one task that each enter a section many times and note
// when they find the other one in it.
struct Section {
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

// Each of 2000 rounds holds the section for about 20 µs of busy work. A nonzero result from
// fetch_add means the sibling branch was inside at that moment.
Task<void> enter_often(std::shared_ptr<Section> s) {
  for (int i = 0; i < 2000; ++i) {
    if (s->inside.fetch_add(1) != 0) ++s->overlaps;
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < until) {
    }
    s->inside.fetch_sub(1);
    // Reposting hands the thread back between rounds, so the sibling branch is free to run; on
    // four workers it would run concurrently unless the two are serialized.
    co_await asio::post(asio::use_awaitable);
  }
}

Task<int> both_branches(std::shared_ptr<Section> s) {
  // Both branches run as children of this one task, so each overlap they record counts against
  // that task's serialization.
  co_await (enter_often(s) && enter_often(s));
  co_return s->overlaps.load();
}

// Used for the third case, which is started with co_spawn on the bare workers rather than through
// the runtime's block_on.
Task<int> both_branches_on_strand(std::shared_ptr<Section> s) { co_return co_await on_strand(both_branches(s)); }

// Waits (spinning, up to two seconds) until `peers` tasks are running at
// once; true when they were.
Task<bool> meet(std::shared_ptr<std::atomic<int>> arrived, int peers) {
  co_await asio::post(asio::use_awaitable);  // off the thread that started it
  arrived->fetch_add(1);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (arrived->load() < peers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  // False when the two-second deadline passed before every peer had arrived.
  co_return arrived->load() >= peers;
}

Task<int> tasks_that_meet() {
  // Each peer spins with std::this_thread::yield, which does not give its worker back to the
  // executor. So all three can meet only if they occupy three workers at once.
  TaskSet<bool> set(co_await asio::this_coro::executor);
  auto arrived = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < 3; ++i) set.spawn("peer", meet(arrived, 3));
  int met = 0;
  for (int i = 0; i < 3; ++i) {
    Completion<bool> c = co_await set.next();
    // Only a completion that ended normally with true counts; a failed or cancelled peer, or one
    // that timed out, does not.
    if (c.outcome && c.outcome->has_value() && c.outcome->value()) ++met;
  }
  co_return met;
}

}  // namespace

TEST(TaskStrand, BranchesOfOneTaskNeverRunAtOnce) {
  Runtime rt(4);
  EXPECT_EQ(rt.block_on(both_branches(std::make_shared<Section>())), 0);
  auto stop = std::make_shared<StopSource>();
  auto r = block_on_until_stopped(rt, both_branches(std::make_shared<Section>()), stop);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0);
  // Started on the bare workers by a caller of its own.
  auto f = asio::co_spawn(rt.executor(), both_branches_on_strand(std::make_shared<Section>()), asio::use_future);
  EXPECT_EQ(f.get(), 0);
  rt.shutdown();
}

TEST(TaskStrand, TasksStartedWithinATaskStillRunInParallel) {
  Runtime rt(4);
  EXPECT_EQ(rt.block_on(tasks_that_meet()), 3);
  rt.shutdown();
}

TEST(TaskStrand, StrandsAreMadeOnTheBareWorkers) {
  Runtime rt(2);
  // inner is made from an executor that is already a strand.
  TaskStrand outer = new_task_strand(rt.executor());
  TaskStrand inner = new_task_strand(asio::any_io_executor(outer));
  EXPECT_TRUE(is_task_strand(asio::any_io_executor(inner)));
  EXPECT_FALSE(is_task_strand(rt.executor()));
  // Even when made from a strand, the new strand's workers are the runtime's own executor, so
  // strands never wrap strands.
  EXPECT_TRUE(workers_of(asio::any_io_executor(inner)) == rt.executor());
  EXPECT_FALSE(is_task_strand(inner.get_inner_executor()));
  rt.shutdown();
}

}  // namespace async_strand_test
