// Test helper: drives one coroutine to its end and returns its value,
// also for result types that cannot be default-constructed.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::test {

namespace detail {
template <class T>
async::Task<std::optional<T>> into_optional(async::Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

// Runs `task` on a runtime of two workers (so that child processes and
// timers are driven as in production) and blocks until it completes.
template <class T>
T run_task(async::Task<T> task) {
  async::Runtime rt(2);
  return std::move(*rt.block_on(detail::into_optional(std::move(task))));
}

}  // namespace tarv::test
