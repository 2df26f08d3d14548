/*
 * Grants permits in arrival order, using state shared under `mu_`. acquire takes a free permit at
 * once when nobody is queued; otherwise it queues a Waiter and sleeps on its doorbell. give_back
 * hands a returned permit to the oldest waiter by setting `granted` and ringing. The waiter turns
 * that grant into a Permit, marking it `taken` under the same lock. WaiterGuard runs on every exit
 * and undoes whatever step the wait stopped at.
 */
#include "runtime/async/semaphore.hpp"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"

namespace tarv::async {

struct Semaphore::Waiter {
  explicit Waiter(const asio::any_io_executor& executor) : bell(executor) {}
  detail::Doorbell bell;
  bool granted = false;  // a permit was handed over (under the mutex)
  bool taken = false;    // ... and turned into the caller's Permit
};

// Cleans up after a wait however it ends: a waiter still queued leaves
// the queue, a permit handed over but never taken goes on to the next.
struct WaiterGuard {
  std::shared_ptr<Semaphore> semaphore;
  std::shared_ptr<Semaphore::Waiter> waiter;
  ~WaiterGuard() {
    bool pass_on = false;
    {
      std::lock_guard lock(semaphore->mu_);
      // The caller owns the permit now: nothing to undo.
      if (waiter->taken) return;
      if (waiter->granted) {
        pass_on = true;
      } else {
        auto& q = semaphore->waiters_;
        // Not granted means give_back has not popped it, so it is still queued.
        q.erase(std::remove(q.begin(), q.end(), waiter), q.end());
      }
    }
    // Outside the lock: give_back locks `mu_` itself, and std::mutex is not recursive.
    if (pass_on) semaphore->give_back();
  }
};

Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::move(other.owner_);
  }
  return *this;
}

void Permit::release() {
  // Moving `owner_` out empties it, so a later release or the destructor gives nothing back twice.
  if (auto owner = std::move(owner_)) owner->give_back();
}

void Semaphore::give_back() {
  std::lock_guard lock(mu_);
  if (waiters_.empty()) {
    ++available_;
    return;
  }
  auto next = std::move(waiters_.front());
  waiters_.pop_front();
  next->granted = true;
  next->bell.ring();
}

std::optional<Permit> Semaphore::try_acquire() {
  std::lock_guard lock(mu_);
  // A free permit is refused while anyone is queued, so a newcomer cannot jump the queue.
  if (available_ == 0 || !waiters_.empty()) return std::nullopt;
  --available_;
  return Permit(shared_from_this());
}

Task<Permit> Semaphore::acquire() {
  // Keeps the semaphore alive while this coroutine is suspended.
  auto self = shared_from_this();
  if (auto now = try_acquire()) co_return std::move(*now);
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(mu_);
    // The lock was released after try_acquire, so a permit may have come back meanwhile.
    if (available_ > 0 && waiters_.empty()) {
      --available_;
      co_return Permit(self);
    }
    waiters_.push_back(waiter);
  }
  WaiterGuard guard{self, waiter};
  for (;;) {
    co_await waiter->bell.wait();
    std::lock_guard lock(mu_);
    if (waiter->granted) {
      // Set in the same lock as the check, so the guard's destructor sees it and does not pass the
      // permit on.
      waiter->taken = true;
      break;
    }
  }
  co_return Permit(self);
}

std::size_t Semaphore::available() const {
  std::lock_guard lock(mu_);
  return available_;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace tarv::async
