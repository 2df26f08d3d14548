// Stopping work from outside the runtime: a stop request that any thread
// can make, and ways to run a task until it completes or is stopped.
//
// A stopped task is cancelled the usual Asio way (terminal cancellation):
// it ends at its next suspension point, and what it started ends with it
// (the process runner kills and reaps its child). The waits below return
// only after the cancelled task has ended.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/async/race.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/strand.hpp"

namespace tarv::async {

class StopSource {
 public:
  // Requests the stop; safe from any thread, later calls do nothing.
  void request();
  bool requested() const;

  // Used by `stopped`: a waiter's wake-up, run once on request. Returns
  // false (and keeps nothing) when the stop was requested already.
  bool enlist(std::shared_ptr<std::function<void()>> wake);
  void delist(const std::shared_ptr<std::function<void()>>& wake);

 private:
  mutable std::mutex mu_;
  bool requested_ = false;
  std::vector<std::shared_ptr<std::function<void()>>> waiters_;
};

// Completes once a stop has been requested (at once when it already was).
// Ends with operation_aborted when cancelled first.
Task<void> stopped(std::shared_ptr<StopSource> stop);

namespace detail {

template <class T>
Task<std::optional<T>> race_stop(Task<T> task, std::shared_ptr<StopSource> stop) {
  co_return co_await race_job(std::move(task), stopped(std::move(stop)));
}

}  // namespace detail

// Runs `task` until it completes (its value, or its exception rethrown)
// or a stop is requested (nullopt, once the cancelled task has ended).
template <class T>
Task<std::optional<T>> until_stopped(Task<T> task, std::shared_ptr<StopSource> stop) {
  if (stop->requested()) co_return std::nullopt;
  co_return co_await on_strand(detail::race_stop(std::move(task), std::move(stop)));
}

// Runs `task` on the runtime's workers (on a strand of its own) and blocks the calling thread
// (never one of those workers) until it completes or `stop` is requested;
// nullopt when stopped. While blocked it calls `interrupted` on the
// calling thread about every `period`; when that returns true, the stop
// is requested (and `interrupted` not called again).
template <class T>
std::optional<T> block_on_until_stopped(Runtime& runtime, Task<T> task, std::shared_ptr<StopSource> stop,
                                        const std::function<bool()>& interrupted = {},
                                        std::chrono::milliseconds period = std::chrono::milliseconds(100)) {
  auto future = asio::co_spawn(new_task_strand(runtime.executor()), until_stopped(std::move(task), stop), asio::use_future);
  while (future.wait_for(period) != std::future_status::ready) {
    if (interrupted && !stop->requested() && interrupted()) stop->request();
  }
  return future.get();
}

}  // namespace tarv::async
