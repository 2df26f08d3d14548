// A wake-up signal for one waiting coroutine: `ring` from any thread,
// `wait` until rung. Rings while nobody waits are kept as one pending
// ring; more are merged into it. The state a waiter cares about lives
// elsewhere (under its owner's mutex) and is checked again after every
// wake-up, so a lost or merged ring never loses information.
#pragma once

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

  void ring() { channel_.try_send(boost::system::error_code{}); }

  // Completes on the next ring (at once when one is pending). Cancelling
  // the wait throws operation_aborted (not the channel's own error) and
  // consumes nothing.
  Task<void> wait() {
    auto [ec] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec) throw boost::system::system_error(asio::error::operation_aborted, "wait cancelled");
  }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

}  // namespace tarv::async::detail
