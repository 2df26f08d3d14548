// RFC 3339 date-time texts of UTC times, written and read with Howard
// Hinnant's date library.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/platform/time/clock.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::time {

struct Rfc3339Style {
  // -1: a fraction only when the sub-second part is not zero, with the
  // fewest of 3, 6 or 9 digits that hold it exactly. 0 to 9: always that
  // many digits (truncated), so that text order equals time order even
  // with the "Z" offset.
  int fraction_digits = -1;
  // Offset written "Z" instead of "+00:00".
  bool zulu = false;
};

// "2024-05-01T12:30:00+00:00", "2024-05-01T12:30:00.250+00:00".
std::string format_rfc3339(TimePoint t, Rfc3339Style style = {});

// format_rfc3339(now()).
std::string now_rfc3339();

// A parsed date-time: whole seconds since the epoch (toward the earlier
// second) and the nanoseconds within that second.
struct Instant {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  bool operator==(const Instant&) const = default;
  // The time point; fails ("input is out of range") beyond the years
  // 1678 to 2261 that a nanosecond time point holds.
  Expected<TimePoint, std::string> time_point() const;
};

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)": 'T' may also be
// 't' or a space, 'Z' also 'z'; any number of fraction digits (those
// beyond nine are dropped); second 60 (a leap second) counts as the last
// nanosecond of second 59. Errors: "input contains invalid characters",
// "premature end of input", "input is out of range", "trailing input".
Expected<Instant, std::string> parse_rfc3339(std::string_view text);

}  // namespace tarv::platform::time
