/*
 * Writes and reads RFC 3339 texts of UTC times. format_rfc3339 splits a time point into whole
 * seconds, printed by the date library, and a nanosecond remainder printed to the chosen width.
 * parse_rfc3339 walks the text with Reader, which consumes fixed-width digit groups and single
 * separator characters and reports the first error, then checks the calendar fields and folds the
 * offset into an Instant. Instant::time_point turns that into a TimePoint only when it fits.
 */
#include "runtime/platform/time/rfc3339.hpp"

#include <date/date.h>

#include <limits>

namespace tarv::platform::time {

namespace {

using namespace std::chrono;

// Zero-pads to the width and never shortens: digits(25, 3) is "025".
std::string digits(std::int64_t value, int width) {
  std::string s = std::to_string(value);
  if (static_cast<int>(s.size()) < width) s.insert(0, width - s.size(), '0');
  return s;
}

class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  bool at_end() const { return i_ >= t_.size(); }
  // No bounds check; callers test at_end first.
  char peek() const { return t_[i_]; }
  void skip() { ++i_; }

  // Exactly n ASCII digits.
  Expected<int, std::string> number(int n) {
    int v = 0;
    for (int k = 0; k < n; ++k) {
      if (at_end()) return fail(std::string("premature end of input"));
      char c = t_[i_];
      if (c < '0' || c > '9') return fail(std::string("input contains invalid characters"));
      // At most four digits are read, so v stays small.
      v = v * 10 + (c - '0');
      ++i_;
    }
    return v;
  }

  Expected<void, std::string> expect(std::initializer_list<char> choices) {
    if (at_end()) return fail(std::string("premature end of input"));
    for (char c : choices)
      if (t_[i_] == c) {
        ++i_;
        return {};
      }
    return fail(std::string("input contains invalid characters"));
  }

 private:
  std::string_view t_;
  std::size_t i_ = 0;
};

}  // namespace

std::string format_rfc3339(TimePoint t, Rfc3339Style style) {
  // Flooring keeps the remainder non-negative before the epoch: -0.25 s gives second -1 and
  // 750000000 ns.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string out = date::format("%FT%T", secs);
  int width = style.fraction_digits;
  if (width < 0) {
    // 250000000 ns gives 3 digits (".250"), 250000 ns gives 6, 250 ns gives 9.
    if (nanos == 0) width = 0;
    else if (nanos % 1000000 == 0) width = 3;
    else if (nanos % 1000 == 0) width = 6;
    else width = 9;
  }
  if (width > 9) width = 9;
  if (width > 0) {
    std::int64_t scaled = nanos;
    // Extra digits are truncated: 123456789 ns at width 3 gives 123.
    for (int k = width; k < 9; ++k) scaled /= 10;
    out += "." + digits(scaled, width);
  }
  out += style.zulu ? "Z" : "+00:00";
  return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

Expected<TimePoint, std::string> Instant::time_point() const {
  // Keeps seconds * 10^9 plus nanos (below 10^9) inside int64; the extra 1 leaves room for nanos.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000000000 - 1;
  if (seconds > kLimit || seconds < -kLimit) return fail(std::string("input is out of range"));
  return TimePoint(nanoseconds(seconds * 1000000000 + nanos));
}

Expected<Instant, std::string> parse_rfc3339(std::string_view text) {
  Reader r(text);
  int year = TARV_TRY(r.number(4));
  TARV_TRY(r.expect({'-'}));
  int month = TARV_TRY(r.number(2));
  TARV_TRY(r.expect({'-'}));
  int day = TARV_TRY(r.number(2));
  TARV_TRY(r.expect({'T', 't', ' '}));
  int hour = TARV_TRY(r.number(2));
  TARV_TRY(r.expect({':'}));
  int minute = TARV_TRY(r.number(2));
  TARV_TRY(r.expect({':'}));
  int second = TARV_TRY(r.number(2));

  std::uint32_t nanos = 0;
  if (!r.at_end() && r.peek() == '.') {
    r.skip();
    int count = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Digits past the ninth are consumed but dropped.
      if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      ++count;
      r.skip();
    }
    // A '.' must be followed by at least one digit.
    if (count == 0) return fail(std::string(r.at_end() ? "premature end of input" : "input contains invalid characters"));
    // Scales to nanoseconds: ".5" gives 500000000.
    for (int k = count; k < 9; ++k) nanos *= 10;
  }

  if (r.at_end()) return fail(std::string("premature end of input"));
  int offset_minutes = 0;
  char sign = r.peek();
  if (sign == 'Z' || sign == 'z') {
    r.skip();
  } else if (sign == '+' || sign == '-') {
    r.skip();
    int oh = TARV_TRY(r.number(2));
    TARV_TRY(r.expect({':'}));
    int om = TARV_TRY(r.number(2));
    if (oh > 23 || om > 59) return fail(std::string("input is out of range"));
    // "-05:30" gives -330 minutes.
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
  } else {
    return fail(std::string("input contains invalid characters"));
  }
  if (!r.at_end()) return fail(std::string("trailing input"));

  auto ymd = date::year{year} / date::month{static_cast<unsigned>(month)} / date::day{static_cast<unsigned>(day)};
  // ok() rejects dates such as February 30; second 60 passes for the leap-second rule below.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return fail(std::string("input is out of range"));
  if (second == 60) {
    second = 59;
    nanos = 999999999;
  }
  auto day_start = date::sys_days(ymd);
  // Subtracting the offset turns local time into UTC: 12:00+02:00 gives 10:00 UTC.
  std::int64_t secs = static_cast<std::int64_t>(day_start.time_since_epoch().count()) * 86400 + hour * 3600 + minute * 60 + second -
                      static_cast<std::int64_t>(offset_minutes) * 60;
  return Instant{secs, nanos};
}

}  // namespace tarv::platform::time
