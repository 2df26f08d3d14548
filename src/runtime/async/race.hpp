// Racing a job against an event that makes it pointless (a stop signal, a
// time limit) without losing what the job says.
//
// Asio's `a || b` waits for the first branch that *succeeds*: a branch
// that throws does not end the race, so a job that fails would wait on
// the other branch and its exception be lost. `race_job` turns the job's
// end, value or exception, into a value first, so its failure ends the
// race at once and reaches the caller.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/async/runtime.hpp"

namespace tarv::async {

// What a job of type T yields as a value: itself, or std::monostate for void.
template <class T>
using JobValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

// A job's end, value or exception, as a value.
template <class T>
struct Finished {
  std::exception_ptr error;
  std::optional<JobValue<T>> value;
};

template <class T>
Task<Finished<T>> finish(Task<T> task) {
  Finished<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(task));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

}  // namespace detail

// Runs `job` until it ends or `other` completes, whichever comes first,
// and cancels the loser (returning once it has unwound). The job's value
// when it ended first, its exception rethrown when it failed; nullopt
// when `other` came first. `other` should only end by completing (or by
// being cancelled).
template <class T>
Task<std::optional<JobValue<T>>> race_job(Task<T> job, Task<void> other) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto first = co_await (detail::finish(std::move(job)) || std::move(other));
  if (first.index() == 1) co_return std::nullopt;
  detail::Finished<T>& end = std::get<0>(first);
  if (end.error) std::rethrow_exception(end.error);
  co_return std::move(end.value);
}

}  // namespace tarv::async
