// Sleeps and time-outs for coroutines, on the monotonic clock. A sleep
// ends promptly when its coroutine is cancelled (it throws the usual
// operation_aborted system_error).
#pragma once

#include <chrono>
#include <utility>

#include "runtime/async/race.hpp"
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
// is cancelled (and has finished unwinding) before TimedOut is returned;
// when the task throws, its exception is rethrown at once.
template <class T>
Task<Expected<T, TimedOut>> with_timeout(Task<T> task, Clock::duration limit) {
  auto ended = co_await race_job(std::move(task), sleep_for(limit));
  if (!ended) co_return fail(TimedOut{limit});
  if constexpr (std::is_void_v<T>) {
    co_return Expected<void, TimedOut>();
  } else {
    co_return std::move(*ended);
  }
}

}  // namespace tarv::async
