// The process wall clock. Every part of the engine that needs the current
// time (lock expiry, record time stamps, cache ages) reads it here, so that
// tests can set it with FakeClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarv::platform::time {

using TimePoint = std::chrono::system_clock::time_point;  // nanoseconds

// The current wall-clock time, or the fake one while a FakeClock lives.
TimePoint now();

// Whole seconds since the Unix epoch (the fraction dropped), or nothing
// when the time lies before the epoch.
std::optional<std::uint64_t> epoch_seconds(TimePoint t);

// A time from whole seconds since the epoch.
TimePoint from_epoch_seconds(std::int64_t seconds);

// While alive, now() returns the time this clock holds, in every thread.
// One at a time; the real clock returns when it is destroyed.
class FakeClock {
 public:
  explicit FakeClock(TimePoint start);
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  void set(TimePoint t);
  void set_epoch_seconds(std::int64_t seconds) { set(from_epoch_seconds(seconds)); }
  void advance(std::chrono::nanoseconds d);
  TimePoint get() const;
};

}  // namespace tarv::platform::time
