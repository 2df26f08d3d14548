// Human-readable durations such as "30m", "1h 30m" or "2 days".
//
// A Duration keeps the text exactly as the user wrote it (it is written back
// unchanged) together with the length of time parsed from it.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/util/expected.hpp"

namespace tarv::duration {

// A length of time: whole seconds plus a nanosecond part below one second.
struct Length {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;  // 0 ..= 999'999'999

  friend auto operator<=>(const Length&, const Length&) = default;
  friend bool operator==(const Length&, const Length&) = default;

  // The length as chrono nanoseconds, saturated at the largest value
  // (about 292 years) for longer lengths.
  std::chrono::nanoseconds as_nanoseconds() const;
};

struct DurationError {
  enum class Code {
    Empty,             // nothing but white space
    ExpectedNumber,    // an item does not start with a digit (offset)
    InvalidCharacter,  // a character that fits nowhere (offset)
    UnitNeeded,        // a number without a unit (value: the number)
    UnknownUnit,       // a unit word not in the table (value: the word)
    Overflow,          // out of range, or a fraction below 1ns
  };
  Code code = Code::Empty;
  std::size_t offset = 0;
  std::string value;

  std::string display() const;
};

// Parses the duration grammar: items of a number, an optional decimal
// fraction and a unit, summed in order; the text "0" alone is zero.
Expected<Length, DurationError> parse_length(std::string_view text);

// The canonical text of a length: its non-zero parts from years down to
// nanoseconds, separated by one blank ("1h 30m", "1day 1h"); zero is "0s".
std::string format_length(Length length);

class Duration {
 public:
  // The zero duration, written "0" (readers fill values in place).
  Duration() : text_("0") {}

  // Parses `text`; on success the value keeps `text` byte for byte.
  static Expected<Duration, DurationError> parse(std::string text);

  // A duration whose text is the canonical text of `length`; for values
  // the system writes itself.
  static Duration from_length(Length length);

  const std::string& text() const { return text_; }
  Length length() const { return length_; }

  friend bool operator==(const Duration&, const Duration&) = default;

 private:
  Duration(std::string text, Length length) : text_(std::move(text)), length_(length) {}

  std::string text_;
  Length length_;
};

}  // namespace tarv::duration
