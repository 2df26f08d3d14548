/*
 * Sizes the server's task-slot semaphore from the process's descriptor and process limits, and
 * takes a task's connection permit and then its slot, giving up when a stop signal is ready first.
 * permit_unless_stopped races one semaphore acquire against the stop watch. hold_for_task calls it
 * at most twice and keeps what it already holds in a TaskHold, so an early return gives that back.
 */
#include "runtime/serve/task_slots.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/serve/serve_run.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/trace/event.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::serve {

// The state store's writes take about half of the reserve at the fewest.
static_assert(2 * storage::local::kFewestHeldTempFiles <= kReservedDescriptors);

namespace {

using StopSignal = std::optional<async::WatchReceiver<bool>>;

bool stopped(const StopSignal& stop) { return stop && stop->ready(); }

// A permit of `semaphore`, unless the stop comes first.
async::Task<std::optional<async::Permit>> permit_unless_stopped(std::shared_ptr<async::Semaphore> semaphore,
                                                                StopSignal* stop) {
  using namespace async::asio::experimental::awaitable_operators;
  // Without a stop receiver there is nothing to race, so this waits only for the semaphore.
  if (!*stop) co_return co_await semaphore->acquire();
  // A stop that is already signalled returns before the task joins the semaphore's queue.
  if (stopped(*stop)) co_return std::nullopt;
  // The || operator runs both awaitables and cancels the one that loses. Index 0 of the resulting
  // variant is the acquire's result.
  auto first = co_await (semaphore->acquire() || (*stop)->wait_ready());
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

}  // namespace

std::size_t task_slot_bound(const platform::process::ResourceLimits& limits) {
  const std::uint64_t store_writes =
      storage::local::held_temp_file_bound(limits.descriptor_limit) - storage::local::kFewestHeldTempFiles;
  const std::uint64_t taken = limits.open_descriptors + kReservedDescriptors + store_writes;
  // For example, with a limit of 1024 and taken at 100, the bound is (1024 - 100) / 6 = 154. A
  // limit at or below taken gives 0 before the floor below.
  std::uint64_t bound = limits.descriptor_limit > taken ? (limits.descriptor_limit - taken) / kDescriptorsPerTask : 0;
  // Halving the process limit leaves room for processes that are not this server's children.
  if (limits.process_limit) bound = std::min<std::uint64_t>(bound, *limits.process_limit / 2);
  bound = std::min<std::uint64_t>(bound, kMostTasks);
  // The floor of 1 keeps tasks able to run even when the limits leave no room for them.
  return static_cast<std::size_t>(std::max<std::uint64_t>(bound, 1));
}

std::shared_ptr<async::Semaphore> make_task_slots() {
  const std::size_t slots = task_slot_bound(platform::process::current_resource_limits());
  log::info(kServeTarget, "bounded concurrent evaluations and syncs", {{"slots", std::to_string(slots)}});
  return async::Semaphore::create(slots);
}

async::Task<std::optional<TaskHold>> hold_for_task(std::shared_ptr<async::Semaphore> connection,
                                                   std::shared_ptr<async::Semaphore> slots,
                                                   std::optional<async::WatchReceiver<bool>>* stop) {
  TaskHold hold;
  if (connection) {
    // A free permit is taken without waiting, so this path makes no stop check.
    if (auto free = connection->try_acquire()) {
      hold.permit = std::move(*free);
    } else {
      auto permit = co_await permit_unless_stopped(std::move(connection), stop);
      if (!permit) co_return std::nullopt;
      hold.permit = std::move(*permit);
    }
  }
  if (slots) {
    // The slot is taken only after the permit, which keeps the order that every task follows.
    auto slot = co_await permit_unless_stopped(std::move(slots), stop);
    if (!slot) co_return std::nullopt;  // the permit goes back with `hold`
    hold.slot = std::move(*slot);
  }
  co_return hold;
}

}  // namespace tarv::serve
