// Blocking work of the server's tasks (store calls, log-store writes,
// file syncs) kept off the runtime's worker threads.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::serve {

// Runs `f` on the blocking pool of the runtime that runs the awaiting
// coroutine; inline when its executor belongs to no runtime. The wait is
// cancellable: `f` then runs to its end on the pool and its result is
// dropped there.
template <class F>
async::Task<std::invoke_result_t<F&>> off_loop(F f) {
  auto executor = co_await async::asio::this_coro::executor;
  if (auto* runtime = async::Runtime::of(executor)) {
    co_return co_await async::spawn_blocking(runtime->blocking(), std::move(f));
  }
  co_return f();
}

// Owns a shared `T` whose destructor may block, and lets it go on the
// given blocking pool when this handle goes (on whatever thread, for
// instance a cancelled coroutine's frame unwinding on a worker). Without
// a pool, or once the pool is shut down, it is let go in place.
template <class T>
class DropOffLoop {
 public:
  DropOffLoop(std::shared_ptr<T> value, std::shared_ptr<async::BlockingPool> pool)
      : value_(std::move(value)), pool_(std::move(pool)) {}
  ~DropOffLoop() {
    if (!value_ || !pool_) return;
    pool_->submit([value = std::move(value_)]() mutable { value.reset(); });
  }
  DropOffLoop(const DropOffLoop&) = delete;
  DropOffLoop& operator=(const DropOffLoop&) = delete;

  const std::shared_ptr<T>& get() const { return value_; }

 private:
  std::shared_ptr<T> value_;
  std::shared_ptr<async::BlockingPool> pool_;
};

// The blocking pool of the runtime that runs `executor`, if any.
inline std::shared_ptr<async::BlockingPool> blocking_pool_of(const async::asio::any_io_executor& executor) {
  if (auto* runtime = async::Runtime::of(executor)) return runtime->blocking();
  return nullptr;
}

}  // namespace tarv::serve
