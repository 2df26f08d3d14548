/*
 * Sleeps on a steady_timer bound to the calling coroutine's executor; `sleep_for` is `sleep_until`
 * at now plus the duration.
 */
#include "runtime/async/timer.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::async {

Task<void> sleep_until(Clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<void> sleep_for(Clock::duration duration) { co_await sleep_until(Clock::now() + duration); }

}  // namespace tarv::async
