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

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/blocking_pool.hpp"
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

  explicit Runtime(unsigned workers);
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

  // Runs `task` on the workers and blocks the calling thread (which must
  // not be one of them) until it completes; rethrows its exception.
  template <class T>
  T block_on(Task<T> task) {
    if constexpr (std::is_void_v<T> || std::is_default_constructible_v<T>) {
      return asio::co_spawn(pool_, std::move(task), asio::use_future).get();
    } else {
      return std::move(*asio::co_spawn(pool_, detail::into_optional(std::move(task)), asio::use_future).get());
    }
  }

  // Drops queued blocking jobs and waits for the running ones (the
  // workers keep running meanwhile, since a blocking job may be waiting
  // for a coroutine), then stops the workers: pending coroutines are
  // dropped.
  void shutdown();

 private:
  asio::thread_pool pool_;
  std::shared_ptr<BlockingPool> blocking_;
  bool shut_ = false;
};

// The process-wide runtime, made on first use and never shut down. When
// its creation fails, this and every later call throws InternalFailure.
Runtime& shared_runtime();

namespace detail {

template <class R>
struct BlockingOutcome {
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<R>, char, R>> value;
};

template <class F, class R = std::invoke_result_t<F&>>
auto submit_blocking(std::shared_ptr<BlockingPool> pool, F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, BlockingOutcome<R>)>(
      [pool](auto handler, F fn) {
        using H = decltype(handler);
        auto h = std::make_shared<H>(std::move(handler));
        auto fp = std::make_shared<F>(std::move(fn));
        bool queued = pool->submit([h, fp]() {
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
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h, out = std::move(out)]() mutable { (*h)(nullptr, std::move(out)); });
        });
        if (!queued) {
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h]() mutable {
            (*h)(std::make_exception_ptr(std::runtime_error("blocking pool is shut down")), BlockingOutcome<R>{});
          });
        }
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace detail

// Runs blocking `f` on the runtime's blocking pool and resumes the
// awaiting coroutine on its own executor with the result.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> spawn_blocking(std::shared_ptr<BlockingPool> pool, F f) {
  detail::BlockingOutcome<R> out = co_await detail::submit_blocking<F, R>(std::move(pool), std::move(f));
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (std::is_void_v<R>) {
    co_return;
  } else {
    co_return std::move(*out.value);
  }
}

}  // namespace tarv::async
