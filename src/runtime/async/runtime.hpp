// The asynchronous runtime a call runs on: a pool of worker threads for
// coroutines (Boost.Asio) and a separate pool for blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/blocking_pool.hpp"
#include "runtime/async/doorbell.hpp"
#include "runtime/async/strand.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::async {

namespace asio = boost::asio;

static_assert(std::is_same_v<Task<int>, asio::awaitable<int>>, "Task is Asio's default awaitable");

namespace detail {
// Lets block_on carry results that cannot be default-constructed.
template <class T>
Task<std::optional<T>> into_optional(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}
}  // namespace detail

class Runtime {
 public:
  // Builds a runtime with one worker thread per processor core. Fails
  // with the operating system's message.
  static Expected<std::unique_ptr<Runtime>, std::string> create();

  // How long shutdown gives the detached tasks to end once cancelled
  // (see shutdown).
  static constexpr std::chrono::milliseconds kDetachedUnwind{5000};

  explicit Runtime(unsigned workers, std::chrono::milliseconds detached_unwind = kDetachedUnwind);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return pool_.get_executor(); }
  std::shared_ptr<BlockingPool> blocking() { return blocking_; }

  // The runtime whose workers run `executor` (a coroutine's own executor,
  // `co_await asio::this_coro::executor`), or nullptr when it belongs to
  // no Runtime. Work on the blocking pool uses it to block on coroutines
  // of the runtime it runs under.
  static Runtime* of(const asio::any_io_executor& executor);

  // The runtime whose blocking pool runs the calling thread, or nullptr.
  // Blocking code that needs a coroutine's result uses it to block_on the
  // runtime it already runs under instead of making a runtime of its own.
  static Runtime* of_blocking_thread() { return BlockingPool::owner_of_this_thread(); }

  // Runs `task` on the workers (on a strand of its own) and blocks the
  // calling thread (which must not be one of them) until it completes;
  // rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return asio::co_spawn(new_task_strand(executor()), std::move(task), asio::use_future).get();
    } else {
      return std::move(
          *asio::co_spawn(new_task_strand(executor()), detail::into_optional(std::move(task)), asio::use_future).get());
    }
  }

  // Cancels the detached tasks and waits up to `detached_unwind` for them
  // to end; drops queued blocking jobs, asks the running ones to stop (see
  // BlockingPool) and waits for them (the workers keep running meanwhile,
  // since a blocking job may be waiting for a coroutine); gives the
  // detached tasks those jobs started meanwhile (cancelled as they
  // started) the same wait; then stops the workers: pending coroutines
  // are dropped.
  //
  // Dropped means never resumed, not leaked. A task still running when
  // the workers stop (one that ignores its cancellation, or whose start,
  // cancellation or unwinding still sits in the workers' queue on a
  // loaded machine) never runs another step: a task whose start never
  // ran never begins its body. Its coroutine frames, and with them every
  // local and parameter it owns, are destroyed by the time the Runtime
  // is destroyed, on the thread that destroys it. What a task must do on
  // its way out (give a lock back, kill a child) therefore belongs in a
  // destructor, or it happens only when the task ends within the wait.
  void shutdown();

 private:
  asio::thread_pool pool_;
  std::chrono::milliseconds detached_unwind_;
  std::shared_ptr<BlockingPool> blocking_;
  bool shut_ = false;
};

// The process-wide runtime, made on first use and never shut down. When
// its creation fails, this and every later call throws InternalFailure.
Runtime& shared_runtime();

// The blocking pool of the runtime that runs `executor`, or the shared
// runtime's when it belongs to none: where a coroutine's blocking job
// goes, so that its runtime's stop and shutdown reach the job.
std::shared_ptr<BlockingPool> blocking_pool_for(const asio::any_io_executor& executor);

// For the end of the process only: shuts the shared runtime down and
// destroys it (its workers, blocking jobs and transfer threads all gone),
// waiting at most `limit`; then returns whether it is gone. Later calls of
// shared_runtime() throw. No other thread may be using it any more.
bool end_shared_runtime(std::chrono::milliseconds limit);

namespace detail {

template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};

// One blocking job and the coroutine waiting for it. Whichever comes
// second, the job's end or the waiter's cancellation, decides where the
// outcome goes: to the waiter, or dropped on a pool thread.
template <class R>
struct BlockingCall {
  explicit BlockingCall(const asio::any_io_executor& executor) : bell(executor) {}
  std::mutex mu;
  std::optional<BlockingOutcome<R>> outcome;
  bool abandoned = false;
  Doorbell bell;
};

template <class F, class R>
BlockingPool::Job blocking_job(std::shared_ptr<BlockingCall<R>> call, F f) {
  auto fp = std::make_shared<F>(std::move(f));
  return [call, fp]() {
    BlockingOutcome<R> out;
    try {
      if constexpr (std::is_void_v<R>) {
        (*fp)();
        out.value.emplace('\0');
      } else {
        out.value.emplace((*fp)());
      }
    } catch (...) {
      out.error = std::current_exception();
    }
    std::unique_lock lock(call->mu);
    if (call->abandoned) return;  // nobody waits: `out` goes here, on this thread
    call->outcome.emplace(std::move(out));
    lock.unlock();
    call->bell.ring();
  };
}

// The waiter is gone: an outcome that arrived meanwhile is dropped on the
// pool (what it holds may block when released: a lock, a file).
template <class R>
void abandon_blocking(const std::shared_ptr<BlockingCall<R>>& call, const std::shared_ptr<BlockingPool>& pool) {
  std::optional<BlockingOutcome<R>> arrived;
  {
    std::lock_guard lock(call->mu);
    call->abandoned = true;
    if (call->outcome) {
      arrived.emplace(std::move(*call->outcome));
      call->outcome.reset();
    }
  }
  if (!arrived) return;
  auto held = std::make_shared<BlockingOutcome<R>>(std::move(*arrived));
  pool->submit([held]() mutable { held.reset(); });
}

}  // namespace detail

// Runs blocking `f` on the runtime's blocking pool and resumes the
// awaiting coroutine on its own executor with the result.
//
// The wait can be cancelled: the coroutine then resumes at once with the
// usual operation_aborted, while `f` runs to its end on the pool and its
// result is dropped there (a result that owns something, such as a lock,
// must give it back in its destructor).
template <class F, class R = std::invoke_result_t<F&>>
Task<R> spawn_blocking(std::shared_ptr<BlockingPool> pool, F f) {
  auto call = std::make_shared<detail::BlockingCall<R>>(co_await asio::this_coro::executor);
  if (!pool->submit(detail::blocking_job<F, R>(call, std::move(f)))) {
    throw std::runtime_error("blocking pool is shut down");
  }
  for (;;) {
    try {
      co_await call->bell.wait();
    } catch (...) {
      detail::abandon_blocking(call, pool);
      throw;
    }
    std::unique_lock lock(call->mu);
    if (!call->outcome) continue;
    detail::BlockingOutcome<R> out = std::move(*call->outcome);
    call->outcome.reset();
    lock.unlock();
    if (out.error) std::rethrow_exception(out.error);
    if constexpr (std::is_void_v<R>) {
      co_return;
    } else {
      co_return std::move(*out.value);
    }
  }
}

}  // namespace tarv::async
