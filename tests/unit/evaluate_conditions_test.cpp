/*
 * Checks the three condition evaluators against fixed inputs by turning each result into one
 * comparable string through outcome(). Freshness cases fix "now" with a FakeClock and feed JSON
 * timestamps in many forms, with a max age parsed from duration text. Boolean cases feed raw JSON
 * values. Command cases run real processes through run_task and compare how exit status, signals,
 * environment and spawn failures are reported. The expected texts pin exact reasons and messages,
 * so any change of wording fails here.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/boolean.hpp"
#include "runtime/evaluate/command.hpp"
#include "runtime/evaluate/freshness.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/util/outside_text.hpp"
#include "support/async.hpp"
#include "support/files.hpp"

namespace evaluate_conditions_test {

using nlohmann::json;
using tarv::duration::Duration;
using tarv::evaluate::ConditionStatus;
using tarv::evaluate::EvaluateError;
using tarv::platform::time::FakeClock;
using tarv::platform::time::from_epoch_seconds;

namespace {

// Fixed "now" in epoch seconds; each freshness case is an offset from it, so ages read off
// directly, e.g. kNow - 3600 is 3600 s old.
constexpr std::int64_t kNow = 1'700'000'000;

// Flattens an evaluation into one string (an error's display text, "ready", or "drifted: " plus
// the reason) so each case needs a single EXPECT_EQ.
std::string outcome(const tarv::Expected<ConditionStatus, EvaluateError>& r) {
  if (!r) return "error: " + r.error().display();
  if (r->is_ready()) return "ready";
  return "drifted: " + *r->reason();
}

// Turns duration text such as "90m" into the length evaluate_freshness takes; the text must parse,
// since value() is taken without a check.
tarv::duration::Length length(const char* text) { return Duration::parse(text).value().length(); }

// RFC3339 text for an epoch second plus an optional sub-second part, so string timestamps can be
// tested next to numeric ones.
std::string rfc(std::int64_t seconds, std::chrono::nanoseconds extra = {}) {
  return tarv::platform::time::format_rfc3339(from_epoch_seconds(seconds) + extra);
}

}  // namespace

TEST(EvaluateFreshness, AgesAgainstTheMaximum) {
  // The clock is never passed on: evaluate_freshness reads the current time from it, so it must
  // outlive every call below.
  FakeClock clock(from_epoch_seconds(kNow));
  // Prefix shared by every refused value; each case appends the value's JSON dump, with quotes for
  // strings.
  const char* wrong = "error: unexpected query result: Freshness condition must return a timestamp "
                      "(RFC3339 string or Unix epoch seconds), got: ";
  struct Case {
    json value;
    const char* max_age;
    std::string want;
  };
  // An age equal to the max is ready (kNow - 60 against 1m), and a future stamp has a negative
  // age, so it is ready at any max. The +02:00 offset puts that stamp 7200 s before kNow. Reasons
  // round the age to whole seconds half to even (2.5 → 2, 3.5 → 4) and show 1500ms as 1s, yet the
  // comparison is exact: 1.5 s is ready and 1.6 s drifts. NaN and -Infinity drift, while INF and
  // 1e999 are ready. ".5" is kNow - 0.5 old, which is shown as kNow.
  const std::vector<Case> cases = {
      {kNow - 10, "1m", "ready"},
      {json(static_cast<std::uint64_t>(kNow - 60)), "1m", "ready"},
      {kNow - 3600, "30m", "drifted: last updated 3600s ago, max age is 1800s"},
      {kNow - 6000, "90m", "drifted: last updated 6000s ago, max age is 5400s"},
      {kNow + 3600, "1s", "ready"},
      {rfc(kNow + 3600), "1s", "ready"},
      {rfc(kNow - 120), "1m", "drifted: last updated 120s ago, max age is 60s"},
      {"2023-11-14T22:13:20+02:00", "1s", "drifted: last updated 7200s ago, max age is 1s"},
      {std::to_string(kNow - 5), "10s", "ready"},
      {"+" + std::to_string(kNow - 50) + ".0e0", "10s", "drifted: last updated 50s ago, max age is 10s"},
      {static_cast<double>(kNow) - 2.5, "1s", "drifted: last updated 2s ago, max age is 1s"},
      {static_cast<double>(kNow) - 3.5, "1s", "drifted: last updated 4s ago, max age is 1s"},
      {static_cast<double>(kNow) - 1.5, "1500ms", "ready"},
      {static_cast<double>(kNow) - 1.6, "1500ms", "drifted: last updated 2s ago, max age is 1s"},
      {"nan", "1m", "drifted: last updated NaNs ago, max age is 60s"},
      {"NaN", "1m", "drifted: last updated NaNs ago, max age is 60s"},
      {"-Infinity", "1m", "drifted: last updated infs ago, max age is 60s"},
      {"INF", "1m", "ready"},
      {"1e999", "1m", "ready"},
      {".5", "1m", "drifted: last updated " + std::to_string(kNow) + "s ago, max age is 60s"},
      {json(nullptr), "1m", std::string(wrong) + "null"},
      {true, "1m", std::string(wrong) + "true"},
      {"yesterday", "1m", std::string(wrong) + "\"yesterday\""},
      {" 12", "1m", std::string(wrong) + "\" 12\""},
      {"0x10", "1m", std::string(wrong) + "\"0x10\""},
      {".", "1m", std::string(wrong) + "\".\""},
      {"1e", "1m", std::string(wrong) + "\"1e\""},
      {"nan(1)", "1m", std::string(wrong) + "\"nan(1)\""},
      {json::array({kNow}), "1m", std::string(wrong) + "[1700000000]"},
      {json{{"t", kNow}}, "1m", std::string(wrong) + "{\"t\":1700000000}"},
  };
  // Numeric strings may carry a sign and an exponent, but a leading space, hex, a lone dot, a bare
  // "1e" or "nan(1)" is refused like null, booleans, arrays and objects.
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(tarv::evaluate::evaluate_freshness(c.value, length(c.max_age))), c.want) << c.value.dump();
  }
}

TEST(EvaluateFreshness, AnRfc3339FractionCountsAsTheSecondBefore) {
  // Now is 1.5 s after second S; the value is S + 0.9 s, read as S.
  FakeClock clock(from_epoch_seconds(kNow) + std::chrono::milliseconds(1500));
  // The text keeps the 900 ms fraction, so only the reader dropping it makes the age 1.5 s rather
  // than 0.6 s.
  json value = rfc(kNow, std::chrono::milliseconds(900));
  // 1.5 s is over 1 s and is shown rounded half to even as 2s.
  EXPECT_EQ(outcome(tarv::evaluate::evaluate_freshness(value, length("1s"))),
            "drifted: last updated 2s ago, max age is 1s");
  // Against 1500ms the same 1.5 s age equals the max, which counts as ready.
  EXPECT_EQ(outcome(tarv::evaluate::evaluate_freshness(value, length("1500ms"))), "ready");
}

TEST(EvaluateFreshness, AClockBeforeTheEpochStillDecides) {
  // Now is 100 s before the epoch: a stamp of 0 lies in the future (age -100 s) and is ready, and
  // -1000 is 900 s old, so it drifts past 60 s.
  FakeClock clock(from_epoch_seconds(-100));
  EXPECT_EQ(outcome(tarv::evaluate::evaluate_freshness(json(0), length("1m"))), "ready");
  EXPECT_EQ(outcome(tarv::evaluate::evaluate_freshness(json(-1000), length("1m"))),
            "drifted: last updated 900s ago, max age is 60s");
}

TEST(EvaluateBoolean, BooleansAndTheirWords) {
  const char* wrong = "error: unexpected query result: SQL condition must return a scalar boolean (true/false), got: ";
  struct Case {
    json value;
    std::string want;
  };
  // Strings are matched regardless of case but are not trimmed, and numbers are not read as
  // booleans, so " true", 1 and 0 are refused like null or an array.
  const std::vector<Case> cases = {
      {true, "ready"},
      {false, "drifted: condition returned false"},
      {"TRUE", "ready"},
      {"tRuE", "ready"},
      {"False", "drifted: condition returned false"},
      {" true", std::string(wrong) + "\" true\""},
      {"yes", std::string(wrong) + "\"yes\""},
      {1, std::string(wrong) + "1"},
      {0, std::string(wrong) + "0"},
      {json(nullptr), std::string(wrong) + "null"},
      {json::array({true}), std::string(wrong) + "[true]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(tarv::evaluate::evaluate_boolean(c.value)), c.want) << c.value.dump();
  // A warehouse value of any size is quoted within a bound.
  const std::string huge = outcome(tarv::evaluate::evaluate_boolean(std::string(2'000'000, 'x')));
  // rfind at position 0 is a prefix test: the quoted value starts right after the prefix and is
  // cut, so the whole message stays within the prefix plus kQuotedAnswerBytes.
  EXPECT_EQ(huge.rfind(std::string(wrong) + "\"xxx", 0), 0u);
  EXPECT_LE(huge.size(), std::string(wrong).size() + tarv::util::kQuotedAnswerBytes);
}

namespace {

// Drives the command evaluator to completion on the test task runner and flattens it like the
// others; env names variables the child should see.
std::string run_command(std::vector<std::string> run, std::unordered_map<std::string, std::string> env = {}) {
  return outcome(tarv::test::run_task(tarv::evaluate::evaluate_command(std::move(run), std::move(env))));
}

}  // namespace

TEST(EvaluateCommand, ExitStatusDecides) {
  EXPECT_EQ(run_command({"true"}), "ready");
  // A nonzero exit drifts and names argv[0] with its code; a death by signal has no code and is
  // reported with the word signal instead.
  EXPECT_EQ(run_command({"sh", "-c", "exit 3"}), "drifted: 'sh' exited with code 3");
  EXPECT_EQ(run_command({"sh", "-c", "kill -9 $$"}), "drifted: 'sh' exited with code signal");
  // Arguments reach the child as given, with no expansion by the evaluator: the script sees
  // "$HOME" literally as $1 (the extra "sh" is $0), and the variable keeps its space.
  EXPECT_EQ(run_command({"sh", "-c", "test \"$TARV_EVAL_X\" = 'a b' && test \"$1\" = '$HOME'", "sh", "$HOME"},
                        {{"TARV_EVAL_X", "a b"}}),
            "ready");
}

TEST(EvaluateCommand, StartFailuresAreErrors) {
  // A program that cannot start is an error rather than a drift, and its message carries the OS
  // error text.
  EXPECT_EQ(run_command({"tarv-no-such-program-xyz", "a"}),
            "error: command error: failed to spawn 'tarv-no-such-program-xyz': No such file or directory");
  // An empty run list is an error too, not a drift.
  EXPECT_EQ(run_command({}), "error: command error: command condition has an empty 'run' list");
}

}  // namespace evaluate_conditions_test
