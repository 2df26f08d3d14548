// A wake-up signal for one waiting coroutine: `ring` from any thread,
// `wait` until rung. Rings while nobody waits are kept as one pending
// ring; more are merged into it. The state a waiter cares about lives
// elsewhere (under its owner's mutex) and is checked again after every
// wake-up; the doorbell itself never loses a ring.
//
// The pending ring is a flag under the doorbell's own mutex; the channel
// only wakes a waiter up. Boost 1.81's channel cannot be trusted with
// more: when the one receive waiting on an empty buffered channel is
// cancelled, the channel refuses every `try_send` until the next receive
// registers, so a ring sent in between would be dropped. A cancelled wait
// therefore resets the channel before it returns, and a waiter looks at
// the flag before it waits.
#pragma once

#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "runtime/async/awaitable.hpp"

namespace tarv::async {
namespace asio = boost::asio;
}  // namespace tarv::async

namespace tarv::async::detail {

class Doorbell {
 public:
  explicit Doorbell(const asio::any_io_executor& executor) : channel_(executor, 1) {}

  void ring() {
    {
      std::lock_guard lock(mu_);
      if (rung_) return;  // the waiter has a wake-up coming already
      rung_ = true;
    }
    // May fail (a wake-up already buffered, or the channel in the state a
    // cancelled receive leaves): the flag holds the ring either way.
    channel_.try_send(boost::system::error_code{});
  }

  // Completes on the next ring (at once when one is pending), taking it.
  // Cancelling the wait throws operation_aborted (not the channel's own
  // error) and takes nothing.
  Task<void> wait() {
    for (;;) {
      if (take_ring()) co_return;
      auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) {
        channel_.reset();
        throw boost::system::system_error(asio::error::operation_aborted, "wait cancelled");
      }
      // A wake-up whose ring an earlier wait took already leads here too:
      // the flag decides.
    }
  }

 private:
  bool take_ring() {
    std::lock_guard lock(mu_);
    bool rung = rung_;
    rung_ = false;
    return rung;
  }

  std::mutex mu_;
  bool rung_ = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tarv::async::detail
