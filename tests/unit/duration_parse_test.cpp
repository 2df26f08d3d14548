/*
 * Unit tests pin down how duration text is parsed into a Length of whole seconds plus nanoseconds,
 * and which exact message each refused text yields. They also fix how a Length is formatted back
 * into canonical text, and how a Duration keeps both forms. Each test walks a table of cases and
 * streams the input text into any failure. The round-trip test ties parse_length and format_length
 * together: formatting a length must give text that parses back to the same length.
 */
#include <gtest/gtest.h>

#include <limits>

#include "runtime/duration/duration.hpp"

namespace duration_parse_test {

using tarv::duration::Duration;
using tarv::duration::format_length;
using tarv::duration::Length;
using tarv::duration::parse_length;

namespace {

// Largest seconds value a Length holds; the tables show it is reachable with 999999999ns on top,
// while one more second or nanosecond is refused.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Values below 1ns and values too large share this one message, so "1.5ns" and
// "18446744073709551616s" fail alike.
const std::string kOverflow =
    "number is too large or cannot be represented without a lack of precision "
    "(values below 1ns are not supported)";

// The word is the unit as written, case kept, so "1H" reports H rather than matching h.
std::string unknown(const std::string& word) {
  return "unknown time unit \"" + word +
         "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years "
         "(and few variations)";
}

// n is the number as the parser collected it, with whitespace between digits dropped: "1 0"
// reports 10, and "1.5" keeps its dot.
std::string unit_needed(const std::string& n) {
  return "time unit needed, for example " + n + "sec or " + n + "ms";
}

}  // namespace

// Worked values: "1h30m" sums 3600 and 1800; "1.5h" gives 5400 and "1.25m" gives 75; "0.5M" is
// half of the 2630016 that "1M" gives, while "1m" means minutes. Fractions reach nanos only below
// a second, so "0.5s" is 500000000ns.
TEST(DurationParse, AcceptedTexts) {
  struct Case {
    const char* text;
    std::uint64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"0", 0, 0},
      {"0s", 0, 0},
      {"30s", 30, 0},
      {"30 s", 30, 0},
      {"30sec", 30, 0},
      {"30seconds", 30, 0},
      {"1h30m", 5400, 0},
      {"1h 30m", 5400, 0},
      {"90m", 5400, 0},
      {"90min", 5400, 0},
      {"1 h 30 m", 5400, 0},
      {"1 0m", 600, 0},  // white space between digits is skipped
      {"  2 days\t", 172800, 0},
      {"1M", 2630016, 0},
      {"1m", 60, 0},
      {"1y", 31557600, 0},
      {"2years", 63115200, 0},
      {"1w", 604800, 0},
      {"3wks 1d", 3 * 604800 + 86400, 0},
      {"2hrs", 7200, 0},
      {"5\xC2\xB5s", 0, 5000},  // micro sign U+00B5
      {"5us 5usec", 0, 10000},
      {"1ms 2us 3ns", 0, 1002003},
      {"7nanos 1nsec", 0, 8},
      {"3millis", 0, 3000000},
      {"1.5h", 5400, 0},
      {"1.5 h", 5400, 0},
      {"1. 5h", 5400, 0},
      {"0.5s", 0, 500000000},
      {"0.05s", 0, 50000000},
      {"1.25m", 75, 0},
      {"0.001ms", 0, 1000},
      {"0.5M", 1315008, 0},
      {"2.5y", 78894000, 0},
      {"1.0h", 3600, 0},
      {"1.50000000000000000000000000h", 5400, 0},  // trailing zeros change nothing
      {"1h\xE2\x80\x83" "5m", 3900, 0},             // EM SPACE
      {"\xE3\x80\x80" "1h\xC2\xA0", 3600, 0},       // IDEOGRAPHIC SPACE, NO-BREAK SPACE
      {"18446744073709551615s", kMax, 0},
      {"18446744073709551615s 999ms 999us 999ns", kMax, 999999999},
      {"584542046090years", 584542046090ull * 31557600, 0},
  };
  for (const auto& c : cases) {
    auto r = parse_length(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, (Length{c.seconds, c.nanos})) << c.text;
  }
}

// Positions are byte offsets: after "5m" and a three-byte EM SPACE, x sits at 5, yet leading
// spaces before a first bad token still report 0. Only the exact text "0" needs no unit, so "00",
// " 0" and "0 " fail. A dot must be followed by a digit.
TEST(DurationParse, RefusedTextsWithTheirMessages) {
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"", "value was empty"},
      {"   ", "value was empty"},
      {"\xE3\x80\x80\n", "value was empty"},
      {"00", unit_needed("0")},
      {" 0", unit_needed("0")},
      {"0 ", unit_needed("0")},
      {"30", unit_needed("30")},
      {"1 0", unit_needed("10")},
      {"1.5", unit_needed("1.5")},
      {"1h2", unit_needed("2")},
      {"1 h 2", unit_needed("2")},
      {"abc", "expected number at 0"},
      {"  abc", "expected number at 0"},
      {"-5s", "expected number at 0"},
      {"5m -", "expected number at 3"},
      {"5m   x", "expected number at 3"},
      {"5m\xE2\x80\x83x", "expected number at 5"},  // after the 3-byte EM SPACE
      {"5m-", "invalid character at 2"},
      {"1-", "invalid character at 1"},
      {"1,5h", "invalid character at 1"},
      {"5\xCE\xBCs", "invalid character at 1"},  // Greek mu U+03BC, not the micro sign
      {"1h\xff", "invalid character at 2"},
      {"1.", "invalid character at 2"},
      {"1.h", "invalid character at 2"},
      {"1. h", "invalid character at 3"},
      {"1.5.h", "invalid character at 3"},
      {"1.-", "invalid character at 2"},
      {"5x", unknown("x")},
      {"1H", unknown("H")},
      {"1S", unknown("S")},
      {"1D", unknown("D")},
      {"1micros", unknown("micros")},
      {"1\xC2\xB5", unknown("\xC2\xB5")},
      {"1h 2mn", unknown("mn")},
      {"1.5ns", kOverflow},
      {"1.0ns", kOverflow},
      {"0.0001h", kOverflow},
      {"0.0000000001s", kOverflow},
      {"18446744073709551616s", kOverflow},
      {"18446744073709551615m", kOverflow},
      {"18446744073709551615s 1s", kOverflow},
      {"18446744073709551615s 999999999ns 1ns", kOverflow},
      {"584542046091years", kOverflow},
      {"0.12345678901234567890123s", kOverflow},
  };
  for (const auto& c : cases) {
    auto r = parse_length(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

// Nonzero parts print from largest unit to smallest, separated by single spaces. Weeks are never
// used, so 604800 seconds prints as "7days", and zero prints as "0s".
TEST(DurationFormat, CanonicalText) {
  struct Case {
    Length length;
    const char* text;
  };
  const Case cases[] = {
      {{0, 0}, "0s"},
      {{1800, 0}, "30m"},
      {{5400, 0}, "1h 30m"},
      {{90000, 0}, "1day 1h"},
      {{2 * 86400, 0}, "2days"},
      {{31557600, 0}, "1year"},
      {{2 * 31557600 + 2630016, 0}, "2years 1month"},
      {{31557600 + 2 * 2630016 + 3 * 86400 + 4 * 3600 + 5 * 60 + 6, 0}, "1year 2months 3days 4h 5m 6s"},
      {{604800, 0}, "7days"},
      {{0, 500000000}, "500ms"},
      {{1, 1002003}, "1s 1ms 2us 3ns"},
      {{0, 7}, "7ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_length(c.length), c.text) << c.text;
}

// The edges include a second short of a minute with full nanos, 31557599 seconds, and the maximum
// Length, none of which may lose a part when formatted.
TEST(DurationFormat, CanonicalTextParsesBackToTheSameLength) {
  const Length lengths[] = {{0, 0},          {59, 999999999}, {86399, 1},
                            {2630016, 0},    {31557599, 0},   {123456789012, 345678},
                            {kMax, 999999999}};
  for (const auto& l : lengths) {
    auto back = parse_length(format_length(l));
    ASSERT_TRUE(back.has_value()) << format_length(l) << ": " << back.error().display();
    EXPECT_EQ(*back, l) << format_length(l);
  }
}

// text() returns the input verbatim, spaces included, while equality of durations goes through
// length(). from_length has no source text and takes the canonical form.
TEST(DurationValue, KeepsTheTextAsWritten) {
  for (const char* text : {"90m", " 1h  30m ", "1h30m", "2 days"}) {
    auto d = Duration::parse(text);
    ASSERT_TRUE(d.has_value()) << text;
    EXPECT_EQ(d->text(), text);
  }
  EXPECT_EQ(Duration::parse("90m")->length(), Duration::parse("1h 30m")->length());
  EXPECT_EQ(Duration::parse("90m")->length().seconds, 5400u);

  auto made = Duration::from_length(Length{5400, 0});
  EXPECT_EQ(made.text(), "1h 30m");
  EXPECT_EQ(made.length(), (Length{5400, 0}));

  auto bad = Duration::parse("30");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().display(), unit_needed("30"));
}

// Seconds times 1e9 plus nanos; when that exceeds std::chrono::nanoseconds, max() is returned
// instead of a wrapped value.
TEST(DurationValue, ChronoConversionSaturates) {
  EXPECT_EQ((Length{90, 5}.as_nanoseconds()), std::chrono::nanoseconds(90'000'000'005));
  EXPECT_EQ((Length{kMax, 0}.as_nanoseconds()), std::chrono::nanoseconds::max());
}

}  // namespace duration_parse_test
