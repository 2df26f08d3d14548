// The coroutine type of the asynchronous runtime, for headers that only
// declare coroutines: a function returning Task<T> can be declared with
// this header alone. Awaiting or defining one needs the full awaitable,
// from runtime.hpp (which also checks that this Task is Asio's default
// awaitable).
#pragma once

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
}  // namespace boost::asio

namespace tarv::async {

template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

}  // namespace tarv::async
