// A counting semaphore for coroutines with first-come-first-served
// waiters.
//
// `acquire` hands out a Permit, which returns itself to the semaphore
// when it is destroyed, on every exit path of its holder. A released
// permit goes straight to the oldest waiter, so a newcomer never takes it
// ahead of those already queued. A waiter that is cancelled (or whose
// coroutine is destroyed) while queued leaves the queue without taking a
// permit; one cancelled just after a permit was handed to it passes that
// permit on. Either way no permit is lost or leaked.
//
// Share the semaphore through a shared_ptr: permits and waiters keep it
// alive. Every member may be used from any thread.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "runtime/async/awaitable.hpp"

namespace tarv::async {

class Semaphore;

// One permit of a Semaphore; empty when default-made or moved from.
class Permit {
 public:
  Permit() = default;
  ~Permit() { release(); }
  Permit(Permit&& other) noexcept : owner_(std::move(other.owner_)) {}
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;

  explicit operator bool() const { return owner_ != nullptr; }
  // Gives the permit back now.
  void release();

 private:
  friend class Semaphore;
  explicit Permit(std::shared_ptr<Semaphore> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Semaphore> owner_;
};

class Semaphore : public std::enable_shared_from_this<Semaphore> {
 public:
  static std::shared_ptr<Semaphore> create(std::size_t permits) {
    return std::shared_ptr<Semaphore>(new Semaphore(permits));
  }

  // Waits for a permit, in arrival order. Cancellation throws the usual
  // operation_aborted system_error and takes no permit.
  Task<Permit> acquire();
  // A permit when one is free and nobody is queued; nothing otherwise.
  std::optional<Permit> try_acquire();

  std::size_t available() const;
  std::size_t waiting() const;

 private:
  struct Waiter;
  friend class Permit;
  friend struct WaiterGuard;
  explicit Semaphore(std::size_t permits) : available_(permits) {}
  // Hands one permit to the oldest waiter, or puts it back.
  void give_back();

  mutable std::mutex mu_;
  std::size_t available_;
  std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace tarv::async
