#include "runtime/async/stop.hpp"

#include <algorithm>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/error_code.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::async {

namespace {

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Takes the waiter off the list whichever way its wait ends.
struct Enlisted {
  std::shared_ptr<StopSource> stop;
  std::shared_ptr<std::function<void()>> wake;
  ~Enlisted() { stop->delist(wake); }
};

void send_wake(const std::shared_ptr<Channel>& channel) { channel->try_send(boost::system::error_code{}); }

}  // namespace

void StopSource::request() {
  std::vector<std::shared_ptr<std::function<void()>>> waiters;
  {
    std::lock_guard lock(mu_);
    if (requested_) return;
    requested_ = true;
    waiters.swap(waiters_);
  }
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
  // The channel is thread-safe: the request may come from any thread.
  auto channel = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
  auto wake = std::make_shared<std::function<void()>>(std::bind(&send_wake, channel));
  if (!stop->enlist(wake)) co_return;
  Enlisted enlisted{stop, wake};
  co_await channel->async_receive(asio::use_awaitable);
}

}  // namespace tarv::async
