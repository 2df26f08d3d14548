// How many evaluations and syncs one server runs at once, and the order
// in which a task takes what it waits for.
//
// Each running evaluation or sync holds one slot from before its first
// file is opened until its last is closed: its child process (a pidfd,
// and for a sync two pipes, briefly four while the child starts), the
// sync lock file, the cache files it writes. A task past the bound waits
// for a slot (in arrival order; the wait ends at once when the task is
// cancelled) instead of failing for lack of descriptors or processes.
//
// The order. Every task of a server takes what it waits for in this
// order, and never waits for one of them while it holds a later one:
//   1. the permit of the asset's connection, when it has a limit;
//   2. a task slot;
//   3. the asset's sync lock (syncs only).
// A slot is taken after the permit and a task holding one waits for
// nothing but its own work, so every slot comes back. A lock attempt
// never waits: it is tried holding the permit and the slot, and when
// the lock is held elsewhere the task gives both back and pauses holding
// nothing before the next attempt. So a lock is held only from when the
// sync's stages can start (its lifetime is not spent in a queue), and a
// sync waiting for another server's lock keeps nobody here waiting.
// `hold_for_task` below is the one place that takes a permit and a slot;
// everything is given back on every way out, a stop or a cancellation
// included.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/watch.hpp"
#include "runtime/platform/process/resource_limits.hpp"

namespace tarv::serve {

// Descriptors kept aside for everything but the tasks: the log store, the
// state store, the runtime's own, HTTP requests, notifications, the host.
// The writes of the local state store (every controller's readiness at
// its end, say) hold up to storage::local::held_temp_file_bound files at
// once: the reserve holds the fewest of them, and what that bound grows
// to under a higher limit is kept aside as well.
inline constexpr std::size_t kReservedDescriptors = 64;
// The most descriptors one task holds at once.
inline constexpr std::size_t kDescriptorsPerTask = 6;
// Past this many children at once, starting one more costs more than it
// gains: every start copies the whole descriptor table (measured over
// 10,000 `true` conditions, 1,024 at once made the first pass slower than
// 256), and no ordinary workspace keeps more conditions running at once.
inline constexpr std::size_t kMostTasks = 256;

// The slots the limits leave: the free descriptors (less the reserve and
// the state store's writes beyond it) over the descriptors of one task;
// with a process limit, at most half of it (each child is a process, and
// the user's other processes and this one's threads count too); at most
// kMostTasks; at least 1.
std::size_t task_slot_bound(const platform::process::ResourceLimits& limits);

// A semaphore of task_slot_bound(current limits) permits, the bound
// logged as INFO "bounded concurrent evaluations and syncs" (`slots`).
std::shared_ptr<async::Semaphore> make_task_slots();

// What a running evaluation or sync holds: its connection's permit (empty
// without a limit) and its slot (empty without a bound). Each goes back
// when the hold is destroyed.
struct TaskHold {
  async::Permit permit;
  async::Permit slot;
};

// Takes `connection`'s permit, then a slot of `slots` (either may be
// none), in the order above. Nothing, with everything given back, once
// `stop` (none: never stopped) is ready before both are held.
// Cancellation throws as Semaphore::acquire does and gives everything
// back.
async::Task<std::optional<TaskHold>> hold_for_task(std::shared_ptr<async::Semaphore> connection,
                                                   std::shared_ptr<async::Semaphore> slots,
                                                   std::optional<async::WatchReceiver<bool>>* stop);

}  // namespace tarv::serve
