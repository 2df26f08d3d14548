// How many evaluations and syncs one server runs at once.
//
// Each running evaluation or sync holds one slot from before its first
// file is opened until its last is closed: its child process (a pidfd,
// and for a sync two pipes, briefly four while the child starts), the
// sync lock file, the cache files it writes. A task past the bound waits
// for a slot (in arrival order; the wait ends at once when the task is
// cancelled) instead of failing for lack of descriptors or processes.
#pragma once

#include <cstddef>
#include <memory>

#include "runtime/async/semaphore.hpp"
#include "runtime/platform/process/resource_limits.hpp"

namespace tarv::serve {

// Descriptors kept aside for everything but the tasks: the log store, the
// state store, the runtime's own, HTTP requests, notifications, the host.
inline constexpr std::size_t kReservedDescriptors = 64;
// The most descriptors one task holds at once.
inline constexpr std::size_t kDescriptorsPerTask = 6;
// Past this many children at once, starting one more costs more than it
// gains: every start copies the whole descriptor table (measured over
// 10,000 `true` conditions, 1,024 at once made the first pass slower than
// 256), and no ordinary workspace keeps more conditions running at once.
inline constexpr std::size_t kMostTasks = 256;

// The slots the limits leave: the free descriptors (less the reserve)
// over the descriptors of one task; with a process limit, at most half
// of it (each child is a process, and the user's other processes and
// this one's threads count too); at most kMostTasks; at least 1.
std::size_t task_slot_bound(const platform::process::ResourceLimits& limits);

// A semaphore of task_slot_bound(current limits) permits, the bound
// logged as INFO "bounded concurrent evaluations and syncs" (`slots`).
std::shared_ptr<async::Semaphore> make_task_slots();

}  // namespace tarv::serve
