/*
 * Tests the RFC 3339 formatter and parser and the process-wide clock. at builds a TimePoint from
 * epoch seconds plus nanoseconds; the format tests render it, and the parse tests compare parsed
 * Instant fields (seconds, nanos) with expected numbers. A FakeClock, while alive, sets what now()
 * returns for every caller, and the real clock is seen again after it is destroyed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/platform/time/clock.hpp"
#include "runtime/platform/time/rfc3339.hpp"

namespace platform_time_test {

namespace t = tarv::platform::time;
using namespace std::chrono;

namespace {

// nanos is added after the seconds, so at(-1, 500000000) is half a second before the epoch.
t::TimePoint at(std::int64_t secs, std::int64_t nanos = 0) {
  return t::from_epoch_seconds(secs) + nanoseconds(nanos);
}

// Without a style, the fraction takes 0, 3, 6 or 9 digits, the fewest that hold the nanoseconds
// exactly: 250000000 gives .250, 250001000 needs .250001, and 1 needs all nine digits.
TEST(Rfc3339, FormatsTheFewestFractionDigitsThatHoldTheTime) {
  const std::int64_t s = 1714566600;  // 2024-05-01T12:30:00Z
  EXPECT_EQ(t::format_rfc3339(at(s)), "2024-05-01T12:30:00+00:00");
  EXPECT_EQ(t::format_rfc3339(at(s, 250000000)), "2024-05-01T12:30:00.250+00:00");
  EXPECT_EQ(t::format_rfc3339(at(s, 250001000)), "2024-05-01T12:30:00.250001+00:00");
  EXPECT_EQ(t::format_rfc3339(at(s, 1)), "2024-05-01T12:30:00.000000001+00:00");
  EXPECT_EQ(t::format_rfc3339(at(-1, 500000000)), "1969-12-31T23:59:59.500+00:00");
}

// Extra digits are cut, not rounded: 123456789 nanoseconds become .123456, not .123457.
TEST(Rfc3339, FixedDigitsAndZulu) {
  const std::int64_t s = 1714566600;
  t::Rfc3339Style six{6, true};
  EXPECT_EQ(t::format_rfc3339(at(s), six), "2024-05-01T12:30:00.000000Z");
  EXPECT_EQ(t::format_rfc3339(at(s, 123456789), six), "2024-05-01T12:30:00.123456Z");
  // Text order equals time order with a fixed width.
  std::vector<std::string> texts;
  for (std::int64_t n : {0, 5000, 120000000, 999999000}) texts.push_back(t::format_rfc3339(at(s, n), six));
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
}

// Offsets are subtracted to reach UTC, so 14:30+02:00 and 07:00-05:30 both give 12:30Z. A fraction
// past nine digits is cut to nanoseconds, and second 60 becomes the last nanosecond of the second
// before.
TEST(Rfc3339, ParsesOffsetsFractionsAndSeparators) {
  struct Case {
    const char* text;
    std::int64_t secs;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"2024-05-01T12:30:00+00:00", 1714566600, 0},
      {"2024-05-01T12:30:00Z", 1714566600, 0},
      {"2024-05-01t12:30:00z", 1714566600, 0},
      {"2024-05-01 12:30:00.5+00:00", 1714566600, 500000000},
      {"2024-05-01T14:30:00.123456789123+02:00", 1714566600, 123456789},
      {"2024-05-01T07:00:00-05:30", 1714566600, 0},
      {"1969-12-31T23:59:59.250Z", -1, 250000000},
      {"2016-12-31T23:59:60Z", 1483228799, 999999999},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto r = t::parse_rfc3339(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r->seconds, c.secs) << c.text;
    EXPECT_EQ(r->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"", "premature end of input"},
      {"2024-05-01", "premature end of input"},
      {"2024-05-01T12:30:00", "premature end of input"},
      {"2024-05-01T12:30:00.Z", "input contains invalid characters"},
      {"2024-5-01T12:30:00Z", "input contains invalid characters"},
      {"2024-05-01X12:30:00Z", "input contains invalid characters"},
      {"2024-02-30T12:30:00Z", "input is out of range"},
      {"2024-05-01T24:00:00Z", "input is out of range"},
      {"2024-05-01T12:30:00+24:00", "input is out of range"},
      {"2024-05-01T12:30:00Z ", "trailing input"},
      {"2024-05-01T12:30:00+0000", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    auto r = t::parse_rfc3339(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

// 123000000 nanoseconds format as .123 and parse back to the same TimePoint. time_point() yields
// nothing for 253402300799, a value the parse table accepts, so a successful parse does not
// promise a TimePoint.
TEST(Rfc3339, RoundTripsThroughTheTimePoint) {
  auto tp = at(1714566600, 123000000);
  auto parsed = t::parse_rfc3339(t::format_rfc3339(tp));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed->time_point(), tp);
  EXPECT_FALSE((t::Instant{253402300799, 0}.time_point()));
}

TEST(Clock, FakeClockIsSeenEverywhereUntilDestroyed) {
  {
    t::FakeClock clock(at(100));
    EXPECT_EQ(t::epoch_seconds(t::now()), 100u);
    clock.advance(milliseconds(1500));
    EXPECT_EQ(t::epoch_seconds(t::now()), 101u);
    clock.set(at(-1, 999999999));
    // epoch_seconds gives nullopt for a time before the epoch, though the same time still formats.
    EXPECT_EQ(t::epoch_seconds(t::now()), std::nullopt);
    EXPECT_EQ(t::format_rfc3339(t::now()), "1969-12-31T23:59:59.999999999+00:00");
  }
  // Once the FakeClock is destroyed, now() is the real clock again, checked only as being later
  // than a fixed past moment.
  EXPECT_GT(*t::epoch_seconds(t::now()), 1700000000u);
}

}  // namespace

}  // namespace platform_time_test
