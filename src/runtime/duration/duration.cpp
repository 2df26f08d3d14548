/*
 * Parses written lengths of time such as "1h 30m" into a Length of whole seconds plus nanoseconds,
 * and formats a Length back into text. The text is read as items of number, optional fraction and
 * unit word. Each item is converted exactly into 128-bit nanoseconds and added to a running total.
 * That total is checked against a cap that keeps whole seconds within 64 bits. Fractions are held
 * as an integer numerator over a power of ten and must come out whole in the unit's scale. A
 * Duration keeps its text with its Length; from_length builds the text with format_length.
 */
#include "runtime/duration/duration.hpp"

#include <array>
#include <limits>

#include "runtime/util/unicode.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::duration {

namespace {

// 128-bit unsigned arithmetic, a compiler extension. A 64-bit number times a 64-bit factor cannot
// overflow it.
__extension__ typedef unsigned __int128 u128;

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
// The largest total, in nanoseconds, whose whole seconds still fit 64 bits.
constexpr u128 kMaxTotalNanos = static_cast<u128>(kU64Max) * kNanosPerSecond + (kNanosPerSecond - 1);

// format_length divides by these same constants, so "1M" parses to 2,630,016 seconds and formats
// back as "1month".
constexpr std::uint64_t kSecondsPerMonth = 2'630'016;   // 30.44 days
constexpr std::uint64_t kSecondsPerYear = 31'557'600;   // 365.25 days


// How a unit's fraction must come out exact: in whole nanoseconds for the
// short units, in whole seconds from hours upwards.
enum class Scale { Nanos, Seconds };

// Base units carry an empty word; with_word builds the named copies that kUnits lists.
struct Unit {
  std::string_view word;
  Scale scale;
  std::uint64_t factor;  // in nanoseconds or seconds, after `scale`
};

constexpr Unit kNs{"", Scale::Nanos, 1};
constexpr Unit kUs{"", Scale::Nanos, 1'000};
constexpr Unit kMs{"", Scale::Nanos, 1'000'000};
constexpr Unit kSec{"", Scale::Nanos, kNanosPerSecond};
constexpr Unit kMin{"", Scale::Nanos, 60 * kNanosPerSecond};
// From hours up, the fraction is checked in whole seconds: "1.5h" gives 5,400 s, but "0.0001h"
// (0.36 s) is refused as an overflow.
constexpr Unit kHour{"", Scale::Seconds, 3'600};
constexpr Unit kDay{"", Scale::Seconds, 86'400};
constexpr Unit kWeek{"", Scale::Seconds, 604'800};
constexpr Unit kMonth{"", Scale::Seconds, kSecondsPerMonth};
constexpr Unit kYear{"", Scale::Seconds, kSecondsPerYear};

constexpr Unit with_word(std::string_view word, Unit u) { return Unit{word, u.scale, u.factor}; }

// Every accepted unit word, compared case-sensitively ("m" is a minute,
// "M" a month).
const std::array kUnits = {
    with_word("ns", kNs),       with_word("nsec", kNs),     with_word("nanos", kNs),
    with_word("us", kUs),       with_word("\xC2\xB5s", kUs), with_word("usec", kUs),
    with_word("ms", kMs),       with_word("msec", kMs),     with_word("millis", kMs),
    with_word("s", kSec),       with_word("sec", kSec),     with_word("secs", kSec),
    with_word("second", kSec),  with_word("seconds", kSec),
    with_word("m", kMin),       with_word("min", kMin),     with_word("mins", kMin),
    with_word("minute", kMin),  with_word("minutes", kMin),
    with_word("h", kHour),      with_word("hr", kHour),     with_word("hrs", kHour),
    with_word("hour", kHour),   with_word("hours", kHour),
    with_word("d", kDay),       with_word("day", kDay),     with_word("days", kDay),
    with_word("w", kWeek),      with_word("wk", kWeek),     with_word("wks", kWeek),
    with_word("week", kWeek),   with_word("weeks", kWeek),
    with_word("M", kMonth),     with_word("month", kMonth), with_word("months", kMonth),
    with_word("y", kYear),      with_word("yr", kYear),     with_word("yrs", kYear),
    with_word("year", kYear),   with_word("years", kYear),
};

// Linear, exact and case-sensitive search; the first matching entry wins.
const Unit* find_unit(std::string_view word) {
  for (const auto& u : kUnits)
    if (u.word == word) return &u;
  return nullptr;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// U+00B5 is accepted alongside ASCII letters.
bool is_unit_char(char32_t c) { return is_ascii_letter(c) || c == 0xB5; }

DurationError error(DurationError::Code code, std::size_t offset = 0, std::string value = {}) {
  return DurationError{code, offset, std::move(value)};
}

DurationError overflow() { return error(DurationError::Code::Overflow); }

// One "number[.fraction]unit" item as read from the text.
struct Item {
  std::uint64_t number = 0;
  bool has_fraction = false;
  std::string fraction_digits;     // as written, for the unit-needed message
  std::uint64_t numerator = 0;     // the fraction without trailing zeros...
  std::size_t exponent = 0;        // ...over 10^exponent
  // Zeros seen since the last non-zero fraction digit. They are folded into numerator and exponent
  // only when a non-zero digit follows, so trailing zeros never count.
  std::size_t pending_zeros = 0;
};

// numerator * 10^zeros + digit, refusing what does not fit 64 bits.
bool push_fraction_digit(Item& item, unsigned digit) {
  // Every digit is kept in fraction_digits as written, zeros included, for the error message.
  item.fraction_digits += static_cast<char>('0' + digit);
  if (digit == 0) {
    ++item.pending_zeros;
    return true;
  }
  const std::size_t shift = item.pending_zeros + 1;
  item.exponent += shift;
  item.pending_zeros = 0;
  // Leading zeros only raise the exponent: ".005" ends as numerator 5, exponent 3.
  if (item.numerator == 0) {
    item.numerator = digit;
    return true;
  }
  u128 n = item.numerator;
  // Multiplying one step at a time catches overflow as soon as it happens. ".050" ends as
  // numerator 5, exponent 2, with one zero left pending.
  for (std::size_t i = 0; i < shift; ++i) {
    n *= 10;
    if (n > kU64Max) return false;
  }
  n += digit;
  if (n > kU64Max) return false;
  item.numerator = static_cast<std::uint64_t>(n);
  return true;
}

// The item's length in nanoseconds, or nothing when it leaves the range
// of 64-bit seconds or its fraction is not exact.
bool item_nanos(const Item& item, const Unit& unit, u128& out) {
  u128 fraction = 0;
  if (item.has_fraction && item.numerator != 0) {
    // A non-zero fraction of a nanosecond can never be whole.
    if (unit.scale == Scale::Nanos && unit.factor == 1) return false;
    // A reduced fraction (last digit non-zero) needs at least 2^k or 5^k in
    // the factor to come out whole; no factor has more than 2^11.
    if (item.exponent > 30) return false;
    u128 denominator = 1;
    for (std::size_t i = 0; i < item.exponent; ++i) denominator *= 10;
    // Example: "1.5ms" has numerator 5, exponent 1, factor 1,000,000. The product 5,000,000
    // divides by 10, giving a fraction of 500,000 and 1,500,000 ns in all.
    const u128 product = static_cast<u128>(item.numerator) * unit.factor;
    if (product % denominator != 0) return false;
    fraction = product / denominator;
  } else if (item.has_fraction && unit.scale == Scale::Nanos && unit.factor == 1) {
    return false;  // no fraction of a nanosecond, not even ".0"
  }
  if (unit.scale == Scale::Seconds) {
    // The sum is checked against 64-bit seconds before it is scaled to nanoseconds, so the
    // multiplication cannot overflow 128 bits.
    const u128 seconds = static_cast<u128>(item.number) * unit.factor + fraction;
    if (seconds > kU64Max) return false;
    out = seconds * kNanosPerSecond;
  } else {
    out = static_cast<u128>(item.number) * unit.factor + fraction;
    if (out > kMaxTotalNanos) return false;
  }
  return true;
}

std::string number_text(const Item& item) {
  std::string s = std::to_string(item.number);
  if (item.has_fraction) s += "." + item.fraction_digits;
  return s;
}

}  // namespace

std::chrono::nanoseconds Length::as_nanoseconds() const {
  using Rep = std::chrono::nanoseconds::rep;
  constexpr auto max = std::numeric_limits<Rep>::max();
  // Saturates at the largest count the 64-bit signed representation holds rather than overflowing.
  // Subtracting nanos first keeps the bound exact.
  if (seconds > static_cast<std::uint64_t>((max - nanos) / static_cast<Rep>(kNanosPerSecond)))
    return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(static_cast<Rep>(seconds) * static_cast<Rep>(kNanosPerSecond) + nanos);
}

std::string DurationError::display() const {
  switch (code) {
    case Code::Empty:
      return "value was empty";
    case Code::ExpectedNumber:
      // Offsets are byte positions in the parsed text.
      return "expected number at " + std::to_string(offset);
    case Code::InvalidCharacter:
      return "invalid character at " + std::to_string(offset);
    case Code::UnitNeeded:
      // value is the number as re-printed: "1.5" yields "1.5sec or 1.5ms", and digits split by
      // white space appear joined.
      return "time unit needed, for example " + value + "sec or " + value + "ms";
    case Code::UnknownUnit:
      return "unknown time unit \"" + value +
             "\", supported units: ns, us/\xC2\xB5s, ms, sec, min, hours, days, weeks, months, years "
             "(and few variations)";
    case Code::Overflow:
      return "number is too large or cannot be represented without a lack of precision "
             "(values below 1ns are not supported)";
  }
  // Reached only for a code value outside the listed enumerators.
  return "invalid duration";
}

Expected<Length, DurationError> parse_length(std::string_view text) {
  using Code = DurationError::Code;
  using util::decode_utf8_at;
  using util::is_white_space;

  // Only the exact text "0" may omit a unit; "00" or " 0" still need one.
  if (text == "0") return Length{};

  const std::size_t n = text.size();
  std::size_t pos = 0;
  auto skip_white_space = [&] {
    while (pos < n) {
      auto c = decode_utf8_at(text, pos);
      if (!is_white_space(c.value)) break;
      pos += c.size;
    }
  };

  skip_white_space();
  // Text made only of white space is Empty rather than ExpectedNumber.
  if (pos == n) return fail(error(Code::Empty));
  std::size_t scan_start = 0;  // where the current item's scan began
  u128 total = 0;

  for (;;) {
    // scan_start is 0 for the first item, or the byte after the character that ended the previous
    // item. In "1h x" the error offset is 3.
    if (!is_digit(static_cast<unsigned char>(text[pos]))) return fail(error(Code::ExpectedNumber, scan_start));

    Item item;
    // The number: digits, with white space between them skipped.
    while (pos < n) {
      auto c = decode_utf8_at(text, pos);
      if (is_digit(c.value)) {
        // Each digit is checked against 64 bits before it is stored. White space between digits is
        // skipped, so "1 000ms" reads as 1000.
        const u128 next = static_cast<u128>(item.number) * 10 + (c.value - '0');
        if (next > kU64Max) return fail(overflow());
        item.number = static_cast<std::uint64_t>(next);
      } else if (is_white_space(c.value)) {
      } else if (is_unit_char(c.value)) {
        // The unit character is left for the unit loop below. The '.' is consumed here so the
        // fraction loop starts on the first fraction digit.
        break;
      } else if (c.value == '.') {
        item.has_fraction = true;
        pos += c.size;
        break;
      } else {
        return fail(error(Code::InvalidCharacter, pos));
      }
      pos += c.size;
    }
    // The fraction: at least one digit, white space skipped again.
    if (item.has_fraction) {
      while (pos < n) {
        auto c = decode_utf8_at(text, pos);
        if (is_digit(c.value)) {
          if (!push_fraction_digit(item, c.value - '0')) return fail(overflow());
        } else if (is_white_space(c.value)) {
        } else if (is_unit_char(c.value)) {
          break;
        } else {
          return fail(error(Code::InvalidCharacter, pos));
        }
        pos += c.size;
      }
      // A '.' with no digits after it, as in "1.s" or a trailing "1.", is reported at the position
      // where the fraction ended.
      if (item.fraction_digits.empty()) return fail(error(Code::InvalidCharacter, pos));
    }
    // The unit: a run of ASCII letters and micro signs.
    const std::size_t unit_start = pos;
    while (pos < n) {
      auto c = decode_utf8_at(text, pos);
      if (is_unit_char(c.value)) {
        pos += c.size;
      } else if (is_digit(c.value) || is_white_space(c.value)) {
        break;
      } else {
        // Any other character inside or after the unit word fails: in "1h,2m" the comma at byte 2
        // does.
        return fail(error(Code::InvalidCharacter, pos));
      }
    }
    const std::string_view word = text.substr(unit_start, pos - unit_start);
    if (word.empty()) return fail(error(Code::UnitNeeded, 0, number_text(item)));
    const Unit* unit = find_unit(word);
    if (!unit) return fail(error(Code::UnknownUnit, 0, std::string(word)));

    u128 nanos = 0;
    if (!item_nanos(item, *unit, nanos)) return fail(overflow());
    total += nanos;
    // The total is checked after every item, so a sum can fail even when each item fits on its
    // own.
    if (total > kMaxTotalNanos) return fail(overflow());

    // A digit right after the unit starts the next item; white space ends
    // the item, and the next scan begins just after that one character.
    if (pos == n) break;
    auto c = decode_utf8_at(text, pos);
    // An item may follow the unit directly, as in "1h30m", without moving scan_start.
    if (is_digit(c.value)) continue;
    pos += c.size;
    scan_start = pos;
    skip_white_space();
    if (pos == n) break;
  }

  // The cap guarantees the seconds fit 64 bits; the remainder is always below one second.
  return Length{static_cast<std::uint64_t>(total / kNanosPerSecond),
                static_cast<std::uint32_t>(total % kNanosPerSecond)};
}

std::string format_length(Length length) {
  std::string out;
  // Units are attached without a space, zero parts are skipped, and only year, month and day take
  // a plural 's'.
  auto part = [&](std::uint64_t value, std::string_view unit, bool plural) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    out += std::to_string(value);
    out += unit;
    if (plural && value > 1) out += 's';
  };
  std::uint64_t rest = length.seconds;
  part(rest / kSecondsPerYear, "year", true);
  rest %= kSecondsPerYear;
  part(rest / kSecondsPerMonth, "month", true);
  rest %= kSecondsPerMonth;
  // Example: Length{90061, 5000000} gives 1 day, then 1h, 1m, 1s and 5ms, formatted as "1day 1h 1m
  // 1s 5ms".
  part(rest / 86'400, "day", true);
  rest %= 86'400;
  part(rest / 3'600, "h", false);
  rest %= 3'600;
  part(rest / 60, "m", false);
  part(rest % 60, "s", false);
  part(length.nanos / 1'000'000, "ms", false);
  part(length.nanos / 1'000 % 1'000, "us", false);
  part(length.nanos % 1'000, "ns", false);
  // A zero length is written "0s", which the parser also accepts.
  if (out.empty()) out = "0s";
  return out;
}

Expected<Duration, DurationError> Duration::parse(std::string text) {
  auto length = parse_length(text);
  if (!length) return fail(std::move(length).error());
  // The text is kept exactly as given, not normalised to format_length's form.
  return Duration(std::move(text), *length);
}

Duration Duration::from_length(Length length) { return Duration(format_length(length), length); }

}  // namespace tarv::duration
