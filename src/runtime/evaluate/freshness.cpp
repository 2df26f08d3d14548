#include "runtime/evaluate/freshness.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/json_text.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/util/ascii.hpp"

namespace tarv::evaluate {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional sign, then digits with an optional point and fraction (a
// digit on at least one side), then an optional exponent; or inf,
// infinity or nan in any case. Nothing else, no white space.
std::optional<double> parse_decimal(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (util::equals_ascii_ignoring_case(body, "inf") || util::equals_ascii_ignoring_case(body, "infinity")) {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (util::equals_ascii_ignoring_case(body, "nan")) return negative ? -std::nan("") : std::nan("");
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++int_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Overflow goes to infinity, underflow to zero, as when reading the
    // text as a float.
    bool huge = false;
    std::size_t e = body.find_first_of("eE");
    huge = e == std::string_view::npos || body[e + 1] != '-';
    v = huge ? HUGE_VAL : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

std::optional<double> timestamp_of(const nlohmann::json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (auto instant = platform::time::parse_rfc3339(text)) return static_cast<double>(instant->seconds);
    return parse_decimal(text);
  }
  if (value.is_number_unsigned()) return static_cast<double>(value.get<std::uint64_t>());
  if (value.is_number_integer()) return static_cast<double>(value.get<std::int64_t>());
  if (value.is_number_float()) return value.get<double>();
  return std::nullopt;
}

double now_seconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(platform::time::now().time_since_epoch()).count();
  // Whole seconds and fraction apart, so that the fraction keeps its
  // precision; a clock before the epoch simply gives a negative time.
  auto secs = ns / 1'000'000'000;
  auto frac = ns % 1'000'000'000;
  return static_cast<double>(secs) + static_cast<double>(frac) / 1e9;
}

// The age with no decimals, half to even; NaN and the infinities in words.
std::string format_age(double age) {
  if (std::isnan(age)) return "NaN";
  if (std::isinf(age)) return age > 0 ? "inf" : "-inf";
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.0f", age);
  return buf;
}

}  // namespace

Expected<ConditionStatus, EvaluateError> evaluate_freshness(nlohmann::json value, duration::Length max_age) {
  auto timestamp = timestamp_of(value);
  if (!timestamp) {
    return fail(EvaluateError::unexpected_result(
        "Freshness condition must return a timestamp (RFC3339 string or Unix epoch seconds), got: " +
        compact_json_text(value)));
  }
  double age = now_seconds() - *timestamp;
  double limit = static_cast<double>(max_age.seconds) + static_cast<double>(max_age.nanos) / 1e9;
  if (age <= limit) return ConditionStatus::ready();
  return ConditionStatus::drifted("last updated " + format_age(age) + "s ago, max age is " +
                                  std::to_string(max_age.seconds) + "s");
}

}  // namespace tarv::evaluate
