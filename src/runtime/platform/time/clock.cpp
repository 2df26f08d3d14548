/*
 * Supplies the process clock from two process-wide atomics: while the flag is set, now() returns
 * the stored nanosecond count instead of the system clock. FakeClock stores the count before
 * publishing the flag with release, so a reader that sees the flag with acquire also sees the
 * start time.
 */
#include "runtime/platform/time/clock.hpp"

#include <atomic>

#include "runtime/util/internal_failure.hpp"

namespace tarv::platform::time {

namespace {

std::atomic<bool> g_fake_active{false};
std::atomic<std::int64_t> g_fake_ns{0};

}  // namespace

TimePoint now() {
  if (g_fake_active.load(std::memory_order_acquire))
    return TimePoint(std::chrono::nanoseconds(g_fake_ns.load(std::memory_order_acquire)));
  return std::chrono::system_clock::now();
}

std::optional<std::uint64_t> epoch_seconds(TimePoint t) {
  auto since = t.time_since_epoch();
  // Times before the epoch give nothing.
  if (since.count() < 0) return std::nullopt;
  // Truncation toward zero equals flooring for these non-negative counts: 1.9 s gives 1.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

TimePoint from_epoch_seconds(std::int64_t seconds) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(seconds)));
}

FakeClock::FakeClock(TimePoint start) {
  // A second FakeClock while one is alive throws.
  if (g_fake_active.load()) throw InternalFailure("a FakeClock is already active");
  g_fake_ns.store(start.time_since_epoch().count());
  g_fake_active.store(true, std::memory_order_release);
}

// The stored count stays but is no longer read.
FakeClock::~FakeClock() { g_fake_active.store(false, std::memory_order_release); }

void FakeClock::set(TimePoint t) { g_fake_ns.store(t.time_since_epoch().count(), std::memory_order_release); }

void FakeClock::advance(std::chrono::nanoseconds d) { g_fake_ns.fetch_add(d.count(), std::memory_order_acq_rel); }

TimePoint FakeClock::get() const { return TimePoint(std::chrono::nanoseconds(g_fake_ns.load())); }

}  // namespace tarv::platform::time
