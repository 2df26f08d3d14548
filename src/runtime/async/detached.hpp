// Detached tasks: started and never awaited (a notification, say), yet
// never outliving the runtime's shutdown. Runtime::shutdown cancels every
// detached task still running and waits a short while for them to
// unwind before it stops the workers.
#pragma once

#include <chrono>

#include <boost/asio/execution_context.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::async {

// Starts `task` on `executor` (on a strand of its own). Whatever it
// returns or throws is dropped: a detached task reports its own failures.
void spawn_detached(asio::any_io_executor executor, Task<void> task);

// Cancels every detached task started on `context` and waits up to
// `grace` for them to end. Returns the number still running after that.
std::size_t cancel_detached(asio::execution_context& context, std::chrono::milliseconds grace);

// Detached tasks of `context` still running.
std::size_t detached_count(asio::execution_context& context);

}  // namespace tarv::async
