// Test helper: drives one coroutine to its end and returns its value,
// also for result types that cannot be default-constructed.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"

namespace tarv::test {

namespace detail {
// g++ 12 reports a false mismatched-new-delete when it inlines this frame's
// allocation into the awaiting one; the warning points here whichever test
// file instantiates it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
template <class T>
async::Task<std::optional<T>> into_optional(async::Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
#pragma GCC diagnostic pop
}  // namespace detail

// Runs `task` on a runtime of two workers (so that child processes and
// timers are driven as in production) and blocks until it completes.
template <class T>
T run_task(async::Task<T> task) {
  async::Runtime rt(2);
  return std::move(*rt.block_on(detail::into_optional(std::move(task))));
}

// Inside a coroutine: polls `pred` every few milliseconds until it holds
// (true) or `limit` has passed (false).
inline async::Task<bool> poll_until(std::function<bool()> pred,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = async::Clock::now() + limit;
  while (!pred()) {
    if (async::Clock::now() > deadline) co_return false;
    co_await async::sleep_for(std::chrono::milliseconds(2));
  }
  co_return true;
}

}  // namespace tarv::test
