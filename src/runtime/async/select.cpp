/*
 * Returns the index of a ready event, picked fairly among several events. select_ready first looks
 * for a ready event from a random start; when none is ready, it starts every event's wait on one
 * strand, lets the first to complete cancel the rest, then checks readiness again. A wait only
 * wakes the loop; readiness decides, since waits consume nothing. deadline_event turns an optional
 * due time into such an event.
 */
#include "runtime/async/select.hpp"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/strand.hpp"

namespace tarv::async {

std::optional<std::size_t> pick_ready(const std::vector<SelectEvent>& events, std::size_t start) {
  const std::size_t n = events.size();
  for (std::size_t k = 0; k < n; ++k) {
    // Cyclic scan: with n = 3 and start = 2 it tries 2, 0, then 1.
    std::size_t i = (start + k) % n;
    if (events[i].ready && events[i].ready()) return i;
  }
  return std::nullopt;
}

std::size_t random_start(std::size_t count) {
  // Without this, count - 1 would wrap around for an empty list.
  if (count == 0) return 0;
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, count - 1)(engine);
}

namespace {

Task<void> wait_forever() {
  co_await sleep_until(Clock::time_point::max());
}

// Waits until any one of the events' waits completes; the others are
// cancelled. Runs on a strand (see `on_strand`).
Task<void> wait_any_here(const std::vector<SelectEvent>& events) {
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, wait_forever(), asio::deferred));
  std::vector<Op> ops;
  for (const auto& e : events) {
    // Events missing `ready` or `wait` are skipped: they can never complete the group.
    if (e.ready && e.wait) ops.push_back(asio::co_spawn(executor, e.wait(), asio::deferred));
  }
  if (ops.empty()) {
    // Nothing can happen, so only cancellation ends this wait.
    co_await wait_forever();
    co_return;
  }
  co_await asio::experimental::make_parallel_group(std::move(ops))
      .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

Task<void> wait_any(const std::vector<SelectEvent>& events) { co_await on_strand(wait_any_here(events)); }

}  // namespace

Task<std::size_t> select_ready(std::vector<SelectEvent> events) {
  for (;;) {
    // Runs again after every wake-up, because a wait that ended is not proof that its event is
    // still ready.
    if (auto i = pick_ready(events, random_start(events.size()))) co_return *i;
    co_await wait_any(events);
    // Also throws when this wait was cancelled while the group ran.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error(asio::error::operation_aborted, "select cancelled");
    }
  }
}

SelectEvent deadline_event(std::optional<Clock::time_point> deadline) {
  if (!deadline) return {};
  Clock::time_point at = *deadline;
  SelectEvent e;
  // Ready and wait share one copied due time, so both agree on when it passes.
  e.ready = [at] { return Clock::now() >= at; };
  e.wait = [at] { return sleep_until(at); };
  return e;
}

}  // namespace tarv::async
