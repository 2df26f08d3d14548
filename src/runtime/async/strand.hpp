// Strands: the coroutines of one task never run at the same time.
//
// The runtime's workers run many tasks at once. Within one task, each
// branch of `a || b`, `a && b` or a parallel group is a coroutine of its
// own, and the group cancels the other branches from the thread on which
// one branch ended, touching their cancellation slots directly. Those
// branches must therefore share a strand: on bare workers a branch can be
// swapping its slot's handler on one thread while it is being cancelled
// from another.
//
// So every task the runtime starts (block_on, block_on_until_stopped, a
// TaskSet's tasks, detached tasks) runs on a strand of its own, made on
// the bare workers so that tasks started from within a task still run in
// parallel with it. Code that groups coroutines and may be started on
// bare workers by a caller of its own wraps itself in `on_strand`.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/async/awaitable.hpp"

namespace tarv::async {

namespace asio = boost::asio;

using TaskStrand = asio::strand<asio::any_io_executor>;

// The executor under any task strands wrapped around `executor`.
asio::any_io_executor workers_of(const asio::any_io_executor& executor);

// A new strand, on the executor under `executor`'s strands.
TaskStrand new_task_strand(const asio::any_io_executor& executor);

// Whether `executor` is a task strand.
bool is_task_strand(const asio::any_io_executor& executor);

// Runs `task` on a strand: in place when the caller already runs on one,
// otherwise on a new strand of its own. Cancellation and exceptions pass
// through.
namespace detail {
// co_spawn needs a default-constructible result.
template <class T>
Task<std::optional<T>> optional_of(Task<T> task) {
  co_return std::optional<T>(co_await std::move(task));
}
}  // namespace detail

template <class T>
Task<T> on_strand(Task<T> task) {
  auto executor = co_await asio::this_coro::executor;
  if (is_task_strand(executor)) co_return co_await std::move(task);
  if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
    co_return co_await asio::co_spawn(new_task_strand(executor), std::move(task), asio::use_awaitable);
  } else {
    co_return std::move(*co_await asio::co_spawn(new_task_strand(executor), detail::optional_of(std::move(task)),
                                                 asio::use_awaitable));
  }
}

}  // namespace tarv::async
