#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/platform/process/resource_limits.hpp"
#include "runtime/serve/task_slots.hpp"
#include "runtime/storage/local_files.hpp"
#include "support/async.hpp"

namespace serve_task_slots_test {

namespace sv = tarv::serve;
namespace async = tarv::async;
using namespace std::chrono_literals;
using tarv::platform::process::ResourceLimits;
using Stop = std::optional<async::WatchReceiver<bool>>;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* label;
  ResourceLimits limits;
  std::size_t slots;
};

TEST(TaskSlotBound, LeavesRoomForTheRestAndNeverStopsTheServer) {
  const Case cases[] = {
      {"a soft limit of 256", {256, 20, std::nullopt}, 28},
      {"the usual 1,024, less the state store's writes beyond the reserve", {1024, 20, std::nullopt}, 140},
      {"no room left still runs one at a time", {64, 60, std::nullopt}, 1},
      {"an unreadable descriptor count", {256, 0, std::nullopt}, 32},
      {"unlimited descriptors", {kUnlimited, 20, std::nullopt}, sv::kMostTasks},
      {"a process limit takes half", {1024, 20, 100}, 50},
      {"a process limit of one", {1024, 20, 1}, 1},
  };
  for (const auto& c : cases) {
    const std::size_t slots = sv::task_slot_bound(c.limits);
    EXPECT_EQ(slots, c.slots) << c.label;
    if (c.slots > 1 && c.limits.descriptor_limit != kUnlimited) {
      const std::size_t store_writes = tarv::storage::local::held_temp_file_bound(c.limits.descriptor_limit);
      EXPECT_LE(c.limits.open_descriptors + sv::kReservedDescriptors + slots * sv::kDescriptorsPerTask +
                    store_writes - tarv::storage::local::kFewestHeldTempFiles,
                c.limits.descriptor_limit)
          << c.label;
    }
  }
}

namespace {

// A task that takes its permit and slot, works a moment and gives both
// back; true when it got them.
async::Task<bool> task(std::shared_ptr<async::Semaphore> connection, std::shared_ptr<async::Semaphore> slots) {
  Stop never;
  auto hold = co_await sv::hold_for_task(std::move(connection), std::move(slots), &never);
  co_await async::sleep_for(5ms);
  co_return hold.has_value();
}

async::Task<bool> waited_for(std::function<bool()> condition) { co_return co_await tarv::test::poll_until(condition); }

// The labels of the tasks of `set` in the order they end; each must have
// got what it waited for.
async::Task<std::vector<std::string>> end_order(async::TaskSet<bool>* set) {
  std::vector<std::string> order;
  while (order.size() < 2) {
    auto done = co_await set->next();
    EXPECT_TRUE(done.outcome->has_value() && done.outcome->value()) << done.label;
    order.push_back(done.label);
  }
  co_return order;
}

// One slot, busy with other work; a connection of one permit. An
// evaluation holds the permit and waits for a slot; then a sync wants the
// permit, and must wait for it without queueing for a slot. Both must end.
async::Task<std::vector<std::string>> sync_meets_evaluation() {
  auto connection = async::Semaphore::create(1);
  auto slots = async::Semaphore::create(1);
  auto busy = slots->try_acquire();
  async::TaskSet<bool> set(co_await async::asio::this_coro::executor);
  set.spawn("evaluation", task(connection, slots));
  std::function<bool()> one_waiting = [slots] { return slots->waiting() == 1; };
  EXPECT_TRUE(co_await waited_for(one_waiting));
  EXPECT_EQ(connection->available(), 0u);
  set.spawn("sync", task(connection, slots));
  std::function<bool()> sync_waiting = [connection] { return connection->waiting() == 1; };
  EXPECT_TRUE(co_await waited_for(sync_waiting));
  EXPECT_EQ(slots->waiting(), 1u);  // only the evaluation
  busy.reset();
  std::vector<std::string> order = co_await end_order(&set);
  EXPECT_EQ(connection->available(), 1u);
  EXPECT_EQ(slots->available(), 1u);
  co_return order;
}

// With another task queued for a slot, takes the free permit at once and
// queues behind it; true when the other got its slot first.
async::Task<bool> queues_behind(std::shared_ptr<async::Semaphore> connection,
                                std::shared_ptr<async::Semaphore> slots, async::Permit busy) {
  async::TaskSet<bool> set(co_await async::asio::this_coro::executor);
  std::shared_ptr<async::Semaphore> no_connection;
  set.spawn("waiting", task(no_connection, slots));
  std::function<bool()> one_waiting = [slots] { return slots->waiting() == 1; };
  EXPECT_TRUE(co_await waited_for(one_waiting));
  set.spawn("newcomer", task(connection, slots));
  std::function<bool()> two_waiting = [slots] { return slots->waiting() == 2; };
  EXPECT_TRUE(co_await waited_for(two_waiting));
  EXPECT_EQ(connection->available(), 0u);  // taken before the slot
  busy.release();
  std::vector<std::string> order = co_await end_order(&set);
  co_return order == std::vector<std::string>{"waiting", "newcomer"};
}

// Waits in hold_for_task (for the permit when `permit_taken`, else for a
// slot), then is stopped (`stop_it`) or cancelled; true when it ended with
// nothing held.
async::Task<bool> waits_then_ends(std::shared_ptr<async::Semaphore> connection,
                                  std::shared_ptr<async::Semaphore> slots, bool permit_taken, bool stop_it) {
  auto [stop_tx, stop_rx] = async::make_watch(co_await async::asio::this_coro::executor, false);
  Stop stop(std::move(stop_rx));
  Stop never;
  std::shared_ptr<async::Semaphore> awaited = permit_taken ? connection : slots;
  std::function<bool()> waiting = [awaited] { return awaited->waiting() == 1; };
  async::TaskSet<std::optional<sv::TaskHold>> set(co_await async::asio::this_coro::executor);
  set.spawn("task", sv::hold_for_task(connection, slots, stop_it ? &stop : &never));
  EXPECT_TRUE(co_await waited_for(waiting));
  // Never waiting for a permit while holding a slot.
  if (permit_taken) {
    EXPECT_EQ(slots->available(), 1u);
  }
  if (stop_it) {
    stop_tx.send(true);
  } else {
    set.cancel_all();
  }
  auto done = co_await set.next();
  co_return stop_it ? (done.outcome->has_value() && !done.outcome->value().has_value()) : !done.outcome->has_value();
}

template <class T>
async::Task<std::optional<T>> within(async::Task<T> work, std::chrono::seconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (std::move(work) || async::sleep_for(limit));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace

TEST(TaskHold, ASyncWaitsForThePermitBeforeItQueuesForASlot) {
  auto order = tarv::test::run_task(within(sync_meets_evaluation(), 30s));
  ASSERT_TRUE(order) << "the sync and the evaluation wait for each other";
  EXPECT_EQ(*order, (std::vector<std::string>{"evaluation", "sync"}));
}

TEST(TaskHold, AFreePermitIsTakenAtOnceAndTheSlotInArrivalOrder) {
  auto connection = async::Semaphore::create(1);
  auto slots = async::Semaphore::create(1);
  auto busy = slots->try_acquire();
  auto queued = tarv::test::run_task(within(queues_behind(connection, slots, std::move(*busy)), 30s));
  ASSERT_TRUE(queued);
  EXPECT_TRUE(*queued);
  EXPECT_EQ(connection->available(), 1u);
  EXPECT_EQ(slots->available(), 1u);
}

// Stopped or cancelled while it waits (for the permit, or for a slot with
// the permit held), a task keeps nothing and leaves no waiter behind.
TEST(TaskHold, AStopOrCancellationWhileWaitingGivesEverythingBack) {
  enum class End { Stop, Cancel };
  struct Case {
    const char* label;
    bool permit_taken;  // by another task: the wait is for the permit
    End end;
  };
  const Case cases[] = {
      {"stopped waiting for the permit", true, End::Stop},
      {"cancelled waiting for the permit", true, End::Cancel},
      {"stopped waiting for a slot", false, End::Stop},
      {"cancelled waiting for a slot", false, End::Cancel},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Another task holds the permit, or the one slot.
    auto connection = async::Semaphore::create(1);
    auto slots = async::Semaphore::create(1);
    auto other_permit = c.permit_taken ? connection->try_acquire() : std::nullopt;
    auto other_slot = c.permit_taken ? std::nullopt : slots->try_acquire();
    auto ended =
        tarv::test::run_task(within(waits_then_ends(connection, slots, c.permit_taken, c.end == End::Stop), 30s));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(connection->available(), c.permit_taken ? 0u : 1u);
    EXPECT_EQ(slots->available(), c.permit_taken ? 1u : 0u);  // the other task's slot is still held
    EXPECT_EQ(connection->waiting() + slots->waiting(), 0u);
  }
}

}  // namespace serve_task_slots_test
