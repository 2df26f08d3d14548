// The process-wide log subscriber: installed once at import, it writes
// each event as one line on standard error.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/trace/event.hpp"

namespace tarv::log {

// One filter directive: an optional target prefix and the most verbose
// level it lets through (nullopt level means "off").
struct Directive {
  std::string target;
  std::optional<Level> level;
};

// Parses "info", "debug", "tarv::serve=debug,warn", ... Returns nullopt
// when any directive does not parse or the text holds none.
std::optional<std::vector<Directive>> parse_filter(std::string_view text);

namespace subscriber {

// Installs the subscriber: filter from TARV_LOG_LEVEL (falling back to
// "info"), colours unless NO_COLOR is set and not empty. A second call
// keeps the first subscriber in force and does nothing.
void init();

}  // namespace subscriber

// The most bytes a log line gives one field value (or the message): a
// longer one is cut in the middle, with a mark saying how much was cut.
inline constexpr std::size_t kFieldBytes = 16 * 1024;

// Formats one line (without the trailing newline) as the subscriber
// writes it; `now_rfc3339` is the time stamp text. Control characters in
// the message, field names and values are escaped (\n, \u001b, ...), so
// the line is one line and every escape sequence in it is the
// subscriber's own colouring.
std::string format_line(const Event& event, std::string_view now_rfc3339, bool colour);

}  // namespace tarv::log
