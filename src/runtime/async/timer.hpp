// Sleeps and time-outs for coroutines, on the monotonic clock. A sleep
// ends promptly when its coroutine is cancelled (it throws the usual
// operation_aborted system_error).
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::async {

using Clock = std::chrono::steady_clock;

Task<void> sleep_for(Clock::duration duration);
Task<void> sleep_until(Clock::time_point deadline);

// The error of a wrapped operation that did not finish in time.
struct TimedOut {
  Clock::duration after{};
};

// Awaits `task` for at most `limit`. When the limit passes first, the task
// is cancelled (and has finished unwinding) before TimedOut is returned.
template <class T>
Task<Expected<T, TimedOut>> with_timeout(Task<T> task, Clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto winner = co_await (std::move(task) || sleep_for(limit));
  if (winner.index() == 1) co_return fail(TimedOut{limit});
  if constexpr (std::is_void_v<T>) {
    co_return Expected<void, TimedOut>();
  } else {
    co_return std::move(std::get<0>(winner));
  }
}

}  // namespace tarv::async
