// A watch channel: one sender publishes the latest value of something,
// any number of receivers wait for it to change.
//
// Only the latest value is kept: a receiver that was slow sees one
// change however many sends it missed. Once the sender is gone (or
// `close` was called) the channel is closed: waiting receivers wake up
// and learn it, with any change they had not seen yet reported first.
//
//   auto [tx, rx] = async::make_watch(executor, false);
//   ... in a task:  if (co_await rx.changed() == WatchEvent::Closed) ...
//   ... elsewhere:  tx.send(true);
//
// The sender and the receivers may live on different threads; one
// receiver is used by one task at a time (copy it for another task via
// `tx.subscribe()` or the copy constructor).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"

namespace tarv::async {

enum class WatchEvent { Changed, Closed };

namespace detail {

template <class T>
struct WatchCore {
  explicit WatchCore(T initial) : value(std::move(initial)) {}
  std::mutex mu;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<std::weak_ptr<Doorbell>> bells;
  std::size_t prune_at = 16;

  // Receivers come and go (one per task, say) while nothing is sent for
  // weeks: the bells of those gone are dropped whenever the list has
  // doubled since it was last pruned, so it stays as long as twice the
  // receivers alive.
  void add(std::weak_ptr<Doorbell> bell) {
    if (bells.size() >= prune_at) {
      std::erase_if(bells, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
      prune_at = std::max<std::size_t>(16, 2 * bells.size());
    }
    bells.push_back(std::move(bell));
  }

  void ring_all() {
    std::erase_if(bells, [](const std::weak_ptr<Doorbell>& w) {
      auto bell = w.lock();
      if (!bell) return true;
      bell->ring();
      return false;
    });
  }
};

}  // namespace detail

template <class T>
class WatchReceiver {
 public:
  WatchReceiver(const WatchReceiver& other) : WatchReceiver(other.core_, other.executor_) {
    seen_ = other.seen_;
  }
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  // The current value (marks nothing as seen).
  T borrow() const {
    std::lock_guard lock(core_->mu);
    return core_->value;
  }

  // True when a send happened that this receiver has not seen yet, or the
  // channel is closed (without waiting, consuming nothing).
  bool ready() const {
    std::lock_guard lock(core_->mu);
    return core_->version != seen_ || core_->closed;
  }

  // Waits until `ready()`, consuming nothing: a cancelled wait loses no
  // change. Cancellation throws operation_aborted.
  Task<void> wait_ready() {
    for (;;) {
      if (ready()) co_return;
      co_await bell_->wait();
    }
  }

  // Waits for the next change (marking it seen) or the closure.
  Task<WatchEvent> changed() {
    co_await wait_ready();
    co_return take();
  }

  // Marks what `ready()` reported as seen: Changed for an unseen send,
  // else Closed (also when called while not ready on an open channel;
  // check `ready()` first).
  WatchEvent take() {
    std::lock_guard lock(core_->mu);
    if (core_->version != seen_) {
      seen_ = core_->version;
      return WatchEvent::Changed;
    }
    return WatchEvent::Closed;
  }

 private:
  template <class U>
  friend class WatchSender;
  WatchReceiver(std::shared_ptr<detail::WatchCore<T>> core, asio::any_io_executor executor)
      : core_(std::move(core)), executor_(std::move(executor)),
        bell_(std::make_shared<detail::Doorbell>(executor_)) {
    std::lock_guard lock(core_->mu);
    seen_ = core_->version;
    core_->add(bell_);
  }

  std::shared_ptr<detail::WatchCore<T>> core_;
  asio::any_io_executor executor_;
  std::shared_ptr<detail::Doorbell> bell_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchSender {
 public:
  explicit WatchSender(asio::any_io_executor executor, T initial)
      : core_(std::make_shared<detail::WatchCore<T>>(std::move(initial))), executor_(std::move(executor)) {}
  ~WatchSender() { close(); }
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
      executor_ = std::move(other.executor_);
    }
    return *this;
  }
  WatchSender(const WatchSender&) = delete;
  WatchSender& operator=(const WatchSender&) = delete;

  // Publishes a value; every receiver sees a change. Returns false (and
  // stores nothing) when the channel is closed.
  bool send(T value) {
    if (!core_) return false;
    std::lock_guard lock(core_->mu);
    if (core_->closed) return false;
    core_->value = std::move(value);
    ++core_->version;
    core_->ring_all();
    return true;
  }

  // A new receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(core_, executor_); }

  // Closes the channel for every receiver (the destructor does it too).
  void close() {
    if (!core_) return;
    std::lock_guard lock(core_->mu);
    if (core_->closed) return;
    core_->closed = true;
    core_->ring_all();
  }

 private:
  std::shared_ptr<detail::WatchCore<T>> core_;
  asio::any_io_executor executor_;
};

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(asio::any_io_executor executor, T initial) {
  WatchSender<T> sender(std::move(executor), std::move(initial));
  WatchReceiver<T> receiver = sender.subscribe();
  return {std::move(sender), std::move(receiver)};
}

}  // namespace tarv::async
