/*
 * Implements the stop request that any thread can make. `request` sets the flag once under the
 * mutex and runs the wake-ups enlisted so far. `stopped` turns that into an awaitable: it enlists
 * a wake-up that rings a doorbell on the coroutine's own executor, then waits on that doorbell.
 * Each waiter is known by its shared_ptr, so `delist` removes exactly the wake-up that was
 * enlisted.
 */
#include "runtime/async/stop.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"

namespace tarv::async {

namespace {

// Takes the waiter off the list whichever way its wait ends.
struct Enlisted {
  std::shared_ptr<StopSource> stop;
  std::shared_ptr<std::function<void()>> wake;
  ~Enlisted() { stop->delist(wake); }
};

void ring(const std::shared_ptr<detail::Doorbell>& bell) { bell->ring(); }

}  // namespace

void StopSource::request() {
  std::vector<std::shared_ptr<std::function<void()>>> waiters;
  {
    std::lock_guard lock(mu_);
    if (requested_) return;
    requested_ = true;
    waiters.swap(waiters_);
  }
  // The wake-ups run after the mutex is released, so a woken waiter that reaches `delist` (which
  // takes `mu_`) does not block on it.
  for (const auto& wake : waiters) (*wake)();
}

bool StopSource::requested() const {
  std::lock_guard lock(mu_);
  return requested_;
}

bool StopSource::enlist(std::shared_ptr<std::function<void()>> wake) {
  std::lock_guard lock(mu_);
  if (requested_) return false;
  waiters_.push_back(std::move(wake));
  return true;
}

void StopSource::delist(const std::shared_ptr<std::function<void()>>& wake) {
  std::lock_guard lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), wake), waiters_.end());
}

Task<void> stopped(std::shared_ptr<StopSource> stop) {
  // The request may come from any thread.
  auto bell = std::make_shared<detail::Doorbell>(co_await asio::this_coro::executor);
  auto wake = std::make_shared<std::function<void()>>(std::bind(&ring, bell));
  if (!stop->enlist(wake)) co_return;
  // Made only after a successful enlist, so the wake-up is delisted both when the wait ends
  // normally and when a cancellation throws out of it.
  Enlisted enlisted{stop, wake};
  co_await bell->wait();
}

}  // namespace tarv::async
