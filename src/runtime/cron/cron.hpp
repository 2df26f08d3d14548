// Cron expressions (five, six or seven fields, with macros such as
// "@daily" and month and weekday names). The expression is validated when
// it is read and kept exactly as written; no times are computed from it.
#pragma once

#include <string>
#include <string_view>

#include "runtime/util/expected.hpp"

namespace tarv::cron {

struct CronError {
  enum class Code {
    Empty,              // nothing but white space
    FieldCount,         // fewer than 5 or more than 7 fields
    IllegalCharacter,   // a character a field does not allow
    Component,          // a field that does not parse
  };
  Code code = Code::Empty;
  std::string detail;  // the inner message of the last three codes

  std::string display() const;
};

// Validates a cron expression.
Expected<void, CronError> validate(std::string_view text);

class CronSchedule {
 public:
  // Every minute, "* * * * *" (readers fill values in place).
  CronSchedule() : text_("* * * * *") {}

  // Validates `text`; on success the value keeps it byte for byte.
  static Expected<CronSchedule, CronError> parse(std::string text);

  const std::string& text() const { return text_; }

  friend bool operator==(const CronSchedule&, const CronSchedule&) = default;

 private:
  explicit CronSchedule(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

}  // namespace tarv::cron
