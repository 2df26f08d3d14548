/*
 * Tests for the cron expression checker: which texts validate accepts, and the exact display
 * message for each refusal. An expression has 5 to 7 white-space-separated fields, or is an @
 * nickname, and names are matched after Unicode upper-casing. The cases show the order of checks:
 * emptiness, then field count, then illegal characters across the text, then values field by
 * field, with the first failing field deciding the message. CronSchedule::parse runs the same
 * checks and also keeps the original text.
 */
#include <gtest/gtest.h>

#include "runtime/cron/cron.hpp"

namespace cron_parse_test {

using tarv::cron::CronSchedule;
using tarv::cron::validate;

namespace {

// This one message covers too few fields, too many fields and unknown or extended nicknames such
// as "@reboot" and "@daily 5".
const std::string kFieldCount = "Invalid pattern: Pattern must be between 5 and 7 fields.";

// Value, range, step and nth errors all share this prefix.
std::string component(const std::string& m) { return "Component error: " + m; }

// Both the character and its part appear after upper-casing and name substitution. For example,
// "MONDAY" becomes part "1DAY" once MON is replaced by 1, and "D" is then reported.
std::string illegal(const std::string& ch, const std::string& part) {
  return "Pattern contains illegal characters: CronPattern contains illegal character '" + ch + "' in part '" +
         part + "'";
}

}  // namespace

// The accepted forms include 6-field (with seconds) and 7-field (with year) expressions,
// wrap-around weekday ranges, nth, L and W markers, empty list items and Unicode white space.
TEST(CronParse, AcceptedExpressions) {
  const char* accepted[] = {
      "*/15 * * * *",
      "0 0 * * MON-FRI",
      "0 0 * * mon-fri",
      "@daily",
      "@Daily",
      " @HOURLY ",
      "@yearly",
      "@annually",
      "@monthly",
      "@weekly",
      "0 0 ? * 1#2",
      "0 0 L * *",
      "0 0 * * L",
      "0 0 * * 5L",
      "0 0 1 * MON#5",
      "0 0 15W * *",
      "0 0 1,L * *",
      "0 0 * JAN,dec SUN",
      "0 0 * * FRI-SUN",  // "-SUN" is 7
      "0 0 * * 0-7",
      "0 0 * * +1",
      "0 0 * * +?",
      "1-59/2 * * * *",
      "5/10 * * * *",
      "0 0 1,,15 * *",
      "0 0 0 1 1 * 2026",
      "0 0 0 * * *",
      "30 0 0 1 1 * 1-5000/7",
      "0\xE3\x80\x80" "0\t* * *",  // fields split on any white space
      "0 0 * * \xC5\xBFun",         // LATIN SMALL LETTER LONG S upper-cases to S
  };
  // gtest evaluates the streamed message only when the check fails, so error() is called only when
  // there is no value.
  for (const char* text : accepted) {
    auto r = validate(text);
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().display();
  }
}

TEST(CronParse, RefusedExpressionsWithTheirMessages) {
  struct Case {
    const char* text;
    std::string message;
  };
  // Whitespace-only text, including Unicode spaces, counts as empty. The shown bounds are minute
  // 0–59, hour 0–23, day from 1, month 1–12, weekday 0–7 and year 1–5000. A step of
  // 18446744073709551615 (2^64−1) overflows past the field maximum. The nth specifier must be 1 to
  // 5.
  const Case cases[] = {
      {"", "CronPattern cannot be an empty string."},
      {" \t\xE2\x80\x83", "CronPattern cannot be an empty string."},
      {"* * * *", kFieldCount},
      {"* * * * * * * *", kFieldCount},
      {"@reboot", kFieldCount},
      {"@daily 5", kFieldCount},
      {"0 0 * * MONDAY", illegal("D", "1DAY")},
      {"0 0 * * x", illegal("X", "X")},
      {"0 0 ? ? ?", illegal("?", "?")},
      {"0 0 * * ++1", illegal("+", "+1")},
      {"0 0 1W,x * *", illegal("X", "1W,X")},
      {"0 0 * * \xC2\xB5", illegal("\xCE\x9C", "\xCE\x9C")},  // micro sign upper-cases to Greek MU
      {"0 0 * * \xC3\x9F", illegal("S", "SS")},               // sharp s becomes SS
      {"60 X * * *", illegal("X", "X")},                      // characters are checked before values
      {"60 * * * *", component("Number out of bounds.")},
      {"0 24 * * *", component("Number out of bounds.")},
      {"0 0 0 * *", component("Number out of bounds.")},
      {"0 0 * 13 *", component("Number out of bounds.")},
      {"0 0 * * 8", component("Number out of bounds.")},
      {"0 0 0 1 1 * 5001", component("Number out of bounds.")},
      {"0 0 0 1 1 * 0", component("Number out of bounds.")},
      {"60 0 0 1 1 *", component("Number out of bounds.")},
      {"*,5 * * * *", component("Invalid number.")},
      {"*/0 * * * *", component("Step cannot be zero.")},
      {"0 0 1 * MON#6", component("Nth specifier out of bounds.")},
      {"0 0 1 * 1#0", component("Nth specifier out of bounds.")},
      {"0 0 1 * 8#1", component("Number out of bounds.")},
      {"0 0 1 * 1#", component("Invalid nth specifier.")},
      {"0 0 1 * 1#-1", component("Invalid nth specifier.")},
      {"0 0 1 * 1#2#3", component("Invalid nth specifier.")},
      {"0 0 5L * *", component("Nth specifier # not allowed in the current field.")},
      {"0 0 L5 * *", component("L not allowed in the current field.")},
      {"0 0 * * LL", component("L not allowed in the current field.")},
      {"0 0 * * 8L", component("Number out of bounds.")},
      {"1-2-3 * * * *", component("Invalid range syntax.")},
      {"-5 * * * *", component("Invalid start of range.")},
      {"5- * * * *", component("Invalid end of range.")},
      {"10-5 * * * *", component("Range out of bounds.")},
      {"0-60 * * * *", component("Range out of bounds.")},
      {"*/5/2 * * * *", component("Invalid stepped range syntax.")},
      {"*/ * * * *", component("Invalid step.")},
      {"*/x1 * * * *", illegal("X", "*/X1")},
      {"1-2-3/5 * * * *", component("Invalid range syntax in stepping.")},
      {"-2/5 * * * *", component("Invalid range start.")},
      {"2-/5 * * * *", component("Invalid range end.")},
      {"/5 * * * *", component("Invalid start.")},
      {"0 0 L/2 * *", component("Invalid start.")},
      {"70/5 * * * *", component("Range is out of bounds in stepping.")},
      {"5-2/1 * * * *", component("Range is out of bounds in stepping.")},
      {"5-60/1 * * * *", component("Range is out of bounds in stepping.")},
      {"5/18446744073709551615 * * * *", component("Value exceeded max after stepping.")},
      {"0 0 W * *", component("Invalid day for closest weekday.")},
      {"0 0 LW * *", component("Invalid day for closest weekday.")},
      {"0 0 32W * *", component("Day for closest weekday out of bounds.")},
      {"0 0 0W * *", component("Day for closest weekday out of bounds.")},
      // The first failing field in the order second, minute, hour, ... wins.
      {"0 0 99 * * 9", component("Number out of bounds.")},
      {"*/0 0 0 * * 1#9", component("Step cannot be zero.")},
  };
  // ASSERT stops at the first case that wrongly validates, so error() is never called on a value.
  for (const auto& c : cases) {
    auto r = validate(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().display(), c.message) << c.text;
  }
}

// The text comes back as given, including case and surrounding spaces, even though the checks trim
// it.
TEST(CronSchedule, KeepsTheTextAsWritten) {
  for (const char* text : {"@daily", " 0 0 * * mon ", "*/15 * * * *"}) {
    auto s = CronSchedule::parse(text);
    ASSERT_TRUE(s.has_value()) << text;
    EXPECT_EQ(s->text(), text);
  }
  auto bad = CronSchedule::parse("60 * * * *");
  ASSERT_FALSE(bad.has_value());
  // parse refuses with the same display messages as validate.
  EXPECT_EQ(bad.error().display(), "Component error: Number out of bounds.");
}

}  // namespace cron_parse_test
