/*
 * Builds the two reasons the server writes into its own suspensions, and made_by_server recognises
 * them by parsing a reason back against the same constants, so any change to a constant changes
 * both sides together.
 */
#include "runtime/serve/suspension_reason.hpp"

namespace tarv::serve {

namespace {

constexpr std::string_view kFailuresSuffix = " consecutive sync failures";
constexpr std::string_view kDegradationPrefix = "degradation after sync: ready conditions ";
constexpr std::string_view kArrow = " \xE2\x86\x92 ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Takes a non-empty run of digits from the front of `text`.
bool take_number(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && is_digit(text[n])) ++n;
  text.remove_prefix(n);
  // Example: "12 consecutive sync failures" loses "12" and leaves the suffix; text not starting
  // with a digit yields false.
  return n > 0;
}

bool take(std::string_view& text, std::string_view part) {
  if (!text.starts_with(part)) return false;
  text.remove_prefix(part.size());
  return true;
}

}  // namespace

std::string failures_reason(std::uint32_t failures) { return std::to_string(failures) + std::string(kFailuresSuffix); }

std::string degradation_reason(std::uint64_t before, std::uint64_t after) {
  return std::string(kDegradationPrefix) + std::to_string(before) + std::string(kArrow) + std::to_string(after);
}

bool made_by_server(std::string_view reason) {
  std::string_view rest = reason;
  if (take_number(rest) && rest == kFailuresSuffix) return true;
  // The first try may have consumed digits, so parsing restarts from the whole reason.
  rest = reason;
  // Each piece must match in order and nothing may follow the second number; any run of digits
  // passes.
  return take(rest, kDegradationPrefix) && take_number(rest) && take(rest, kArrow) && take_number(rest) && rest.empty();
}

}  // namespace tarv::serve
