// Detached tasks: started and never awaited (a notification, say), yet
// never outliving the runtime's shutdown. Runtime::shutdown cancels every
// detached task still running and waits a short while for them to
// unwind before it stops the workers.
//
// A task's cancellation reaches it only once its start is queued (both go
// through the task's strand, the start first): Boost 1.81's co_spawn
// throws out of the worker, ending the process, when a cancellation
// arrives before the coroutine's body began. A task started while or
// after its runtime cancels them (by a blocking job that sends a notice
// while the runtime shuts down, say) is cancelled as it starts.
#pragma once

#include <chrono>

#include <boost/asio/execution_context.hpp>

#include "runtime/async/runtime.hpp"

namespace tarv::async {

// Starts `task` on `executor` (on a strand of its own). Whatever it
// returns or throws is dropped: a detached task reports its own failures.
void spawn_detached(asio::any_io_executor executor, Task<void> task);

// Cancels every detached task started on `context` and waits up to
// `grace` for them to end; every task started on it later is cancelled as
// it starts. A task is cancelled once: a later call only waits for it.
// Returns the number still running after that. A task still running when
// its context stops is dropped, never resumed; its frames go with the
// context (see Runtime::shutdown).
std::size_t cancel_detached(asio::execution_context& context, std::chrono::milliseconds grace);

// Detached tasks of `context` still running.
std::size_t detached_count(asio::execution_context& context);

}  // namespace tarv::async
