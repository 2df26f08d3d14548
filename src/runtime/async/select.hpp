// Waiting for the first of several events, fairly.
//
// Each event can say whether it is ready now and can be waited for. A
// wait that ends does not take the event: the caller takes it (a task
// set's completion, a watch change, a due time) once `select_ready`
// names it. Events that were ready but not chosen stay ready for the
// next call, and the event tried first is picked at random on every
// call, so when several are ready at once each gets its turn and none
// starves.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"

namespace tarv::async {

struct SelectEvent {
  // Whether the event is ready now; it must not wait. An event without
  // `ready` is left out of the wait (it never happens).
  std::function<bool()> ready;
  // Completes once the event is ready (at once when it already is),
  // consuming nothing; cancelling it must lose nothing.
  std::function<Task<void>()> wait;
};

// The index of a ready event: the first ready one in cyclic order from
// `start`; nothing when none is ready.
std::optional<std::size_t> pick_ready(const std::vector<SelectEvent>& events, std::size_t start);

// A random index below `count` (0 when count is 0), from a per-thread
// generator seeded by the operating system.
std::size_t random_start(std::size_t count);

// Waits until one of the events is ready and returns its index (see
// pick_ready, with a random start). Without any event that can happen it
// waits until cancelled. Cancellation throws operation_aborted.
Task<std::size_t> select_ready(std::vector<SelectEvent> events);

// An event for a due time on the monotonic clock; with no deadline it
// never happens.
SelectEvent deadline_event(std::optional<Clock::time_point> deadline);

}  // namespace tarv::async
