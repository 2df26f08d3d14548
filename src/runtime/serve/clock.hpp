// The monotonic clock of a controller's state machine. The state machine
// reads the current instant through this interface only, so tests drive
// it with a ManualClock instead of waiting.
#pragma once

#include <atomic>
#include <chrono>

namespace tarv::serve {

using MonotonicTime = std::chrono::steady_clock;
using Instant = MonotonicTime::time_point;
using Span = MonotonicTime::duration;  // nanoseconds

class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual Instant now() const = 0;
};

// std::chrono::steady_clock, the clock of the controller's timers.
class SteadyClock final : public MonotonicClock {
 public:
  Instant now() const override { return MonotonicTime::now(); }
};

// Holds the instant a test sets; starts at an arbitrary fixed instant.
class ManualClock final : public MonotonicClock {
 public:
  ManualClock() = default;
  explicit ManualClock(Instant start) : now_(start.time_since_epoch().count()) {}

  Instant now() const override { return Instant(Span(now_.load(std::memory_order_relaxed))); }
  void set(Instant t) { now_.store(t.time_since_epoch().count(), std::memory_order_relaxed); }
  void advance(Span d) { now_.fetch_add(d.count(), std::memory_order_relaxed); }

 private:
  std::atomic<Span::rep> now_{std::chrono::duration_cast<Span>(std::chrono::hours(1000)).count()};
};

// `t + d`, held at the largest instant instead of overflowing (an interval
// of centuries must not wrap round to the past and come due at once).
Instant later_by(Instant t, Span d);

}  // namespace tarv::serve
