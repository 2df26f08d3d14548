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
      {"the usual 1,024", {1024, 20, std::nullopt}, 156},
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
      EXPECT_LE(c.limits.open_descriptors + sv::kReservedDescriptors + slots * sv::kDescriptorsPerTask,
                c.limits.descriptor_limit)
          << c.label;
    }
  }
}

namespace {

// A task that takes its permit and slot, works a moment and gives both
// back; true when it got them.
async::Task<bool> task(std::shared_ptr<async::Semaphore> connection, std::shared_ptr<async::Semaphore> slots,
                       async::Permit held) {
  Stop never;
  auto hold = co_await sv::hold_for_task(std::move(connection), std::move(slots), &never, std::move(held));
  co_await async::sleep_for(5ms);
  co_return hold.has_value();
}

async::Task<bool> waited_for(std::function<bool()> condition) { co_return co_await tarv::test::poll_until(condition); }

// One slot, a connection of one permit. A sync holds the slot of the lock
// attempt that took its lock; an evaluation holds the permit and waits
// for a slot; then the sync wants the permit. Both must end.
async::Task<std::vector<std::string>> sync_meets_evaluation() {
  auto connection = async::Semaphore::create(1);
  auto slots = async::Semaphore::create(1);
  auto attempt_slot = slots->try_acquire();
  async::TaskSet<bool> set(co_await async::asio::this_coro::executor);
  async::Permit no_slot;
  set.spawn("evaluation", task(connection, slots, std::move(no_slot)));
  std::function<bool()> one_waiting = [slots] { return slots->waiting() == 1; };
  EXPECT_TRUE(co_await waited_for(one_waiting));
  EXPECT_EQ(connection->available(), 0u);
  set.spawn("sync", task(connection, slots, std::move(*attempt_slot)));
  std::vector<std::string> order;
  for (int i = 0; i < 2; ++i) {
    auto done = co_await set.next();
    EXPECT_TRUE(done.outcome->has_value() && done.outcome->value()) << done.label;
    order.push_back(done.label);
  }
  EXPECT_EQ(connection->available(), 1u);
  EXPECT_EQ(slots->available(), 1u);
  co_return order;
}

// With another task queued for a slot, takes the free permit while
// holding `held`; true when the slot was kept and the other still waits.
async::Task<bool> keeps_its_slot(std::shared_ptr<async::Semaphore> connection, std::shared_ptr<async::Semaphore> slots,
                                 async::Permit held) {
  async::TaskSet<bool> others(co_await async::asio::this_coro::executor);
  std::shared_ptr<async::Semaphore> no_connection;
  async::Permit nothing_held;
  others.spawn("waiting", task(no_connection, slots, std::move(nothing_held)));
  std::function<bool()> one_waiting = [slots] { return slots->waiting() == 1; };
  EXPECT_TRUE(co_await waited_for(one_waiting));
  Stop never;
  auto hold = co_await sv::hold_for_task(connection, slots, &never, std::move(held));
  const bool kept = hold && hold->permit && hold->slot && slots->waiting() == 1;
  hold.reset();
  co_await others.next();
  co_return kept;
}

// Waits in hold_for_task (for the permit when `permit_taken`, else for a
// slot), then is stopped (`stop_it`) or cancelled; true when it ended with
// nothing held.
async::Task<bool> waits_then_ends(std::shared_ptr<async::Semaphore> connection,
                                  std::shared_ptr<async::Semaphore> slots, bool permit_taken, bool stop_it,
                                  async::Permit held) {
  auto [stop_tx, stop_rx] = async::make_watch(co_await async::asio::this_coro::executor, false);
  Stop stop(std::move(stop_rx));
  Stop never;
  std::shared_ptr<async::Semaphore> awaited = permit_taken ? connection : slots;
  std::function<bool()> waiting = [awaited] { return awaited->waiting() == 1; };
  async::TaskSet<std::optional<sv::TaskHold>> set(co_await async::asio::this_coro::executor);
  set.spawn("task", sv::hold_for_task(connection, slots, stop_it ? &stop : &never, std::move(held)));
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

TEST(TaskHold, ASyncGivesItsSlotBackWhileItWaitsForThePermit) {
  auto order = tarv::test::run_task(within(sync_meets_evaluation(), 30s));
  ASSERT_TRUE(order) << "the sync and the evaluation wait for each other";
  EXPECT_EQ(*order, (std::vector<std::string>{"evaluation", "sync"}));
}

TEST(TaskHold, APermitThatIsFreeAtOnceKeepsTheSlotAlreadyHeld) {
  // Others queued for a slot do not hold back a sync that has its lock.
  auto connection = async::Semaphore::create(1);
  auto slots = async::Semaphore::create(1);
  auto attempt_slot = slots->try_acquire();
  auto kept = tarv::test::run_task(within(keeps_its_slot(connection, slots, std::move(*attempt_slot)), 30s));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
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
    auto connection = async::Semaphore::create(1);
    // Every slot is taken: the task's own (its lock attempt's, brought
    // along when it has to wait for the permit, which it must give back
    // first) and another task's.
    auto slots = async::Semaphore::create(c.permit_taken ? 2 : 1);
    auto other_permit = c.permit_taken ? connection->try_acquire() : std::nullopt;
    auto other_slot = slots->try_acquire();
    auto own_slot = c.permit_taken ? slots->try_acquire() : std::nullopt;
    async::Permit held = own_slot ? std::move(*own_slot) : async::Permit();
    auto ended = tarv::test::run_task(
        within(waits_then_ends(connection, slots, c.permit_taken, c.end == End::Stop, std::move(held)), 30s));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(*ended);
    EXPECT_EQ(connection->available(), c.permit_taken ? 0u : 1u);
    EXPECT_EQ(slots->available(), c.permit_taken ? 1u : 0u);  // the other task's slot is still held
    EXPECT_EQ(connection->waiting() + slots->waiting(), 0u);
  }
}

}  // namespace serve_task_slots_test
