/*
 * Tests serve::run_evaluate_task end to end: each test renders a compiled asset, builds an
 * EvaluateTaskInput, runs the task to its end and checks the outcome, the condition cache under
 * the state directory, the evaluation cache and the log. The condition cache holds one entry per
 * condition, keyed by asset then condition name, with a result and an RFC 3339 time; the tests
 * check when such an entry is reused. Further tests check that a failure writes no cache, that a
 * broken cache only warns, once per spell through a CacheWriteSpells object shared between calls,
 * that a one-permit semaphore runs two evaluations one after the other, and that cancelling kills
 * a running command.
 */
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/evaluate_task.hpp"
#include "runtime/storage/local_condition_cache.hpp"
#include "runtime/trace/event.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/serve_dir.hpp"

namespace serve_evaluate_task_test {

using namespace tarv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace time_ = tarv::platform::time;
using evaluate::ConditionResult;
using evaluate::ConditionStatus;
using serve::EvaluateTaskInput;

namespace {

// A null text means no time-to-live is set; value() takes for granted that the text parses, as
// every text given here does.
std::optional<duration::Duration> ttl(const char* text) {
  if (!text) return std::nullopt;
  return duration::Duration::parse(text).value();
}

// Builds a command condition with its own evaluation cache time-to-live, left unset when
// condition_ttl is null.
kind::DesiredCondition command_with_ttl(std::string name, std::vector<std::string> run, const char* condition_ttl) {
  kind::CommandCondition c;
  c.name = std::move(name);
  c.run = std::move(run);
  c.evaluate_cache_ttl = ttl(condition_ttl);
  return c;
}

// With with_handler false the asset gets no sync spec (the third argument of resolved_asset),
// which the test of an asset without drift handlers needs; asset_ttl sets the time-to-live at the
// asset level.
std::string asset_yaml(const std::string& name, std::vector<kind::DesiredCondition> conditions,
                       const char* asset_ttl = nullptr, bool with_handler = true) {
  auto a = test::resolved_asset(name, std::move(conditions),
                                with_handler ? std::optional(test::sync_spec({"true"})) : std::nullopt);
  a.spec.evaluate_cache_ttl = ttl(asset_ttl);
  return compile::render_compiled_asset(a);
}

// The evaluation cache directory, semaphore and cache spells keep their defaults; tests that need
// them set them on the returned input.
EvaluateTaskInput input(std::string name, std::string yaml, bool after_sync = false) {
  EvaluateTaskInput in;
  in.asset_name = std::move(name);
  in.compiled_yaml = std::move(yaml);
  in.after_sync = after_sync;
  return in;
}

// Drives the task to completion and returns its pair of asset name and outcome.
serve::EvaluateTaskResult run(EvaluateTaskInput in) { return test::run_task(serve::run_evaluate_task(std::move(in))); }

// A drifted status with its own text marks a result as taken from the cache, so a test can tell it
// from the ready status that a fresh run of "true" gives.
ConditionResult cached_result(const std::string& name) {
  return ConditionResult{name, "Command", ConditionStatus::drifted("from the cache")};
}

// The location the task uses when the input names no cache, so tests can seed and inspect it.
storage::LocalConditionCache condition_cache(const test::ServeDir& dir) {
  return storage::LocalConditionCache(dir.state() / "cache" / "evaluate");
}

}  // namespace

TEST(ServeEvaluateTask, ReusesACachedResultOnlyWhileYoungerThanItsTimeToLive) {
  struct Case {
    const char* condition_ttl;
    const char* asset_ttl;
    std::chrono::seconds age;
    bool reused;
  };
  // Reuse needs an age of at least zero and below the time-to-live that applies: the condition's
  // when it is set, else the asset's; with neither there is no reuse. For example, "1m" reuses an
  // entry 59s old, but not one 60s old.
  const Case cases[] = {
      {"0s", "1h", 0s, false},     // a time-to-live of zero is never reused
      {nullptr, nullptr, 1s, false},
      {nullptr, "1m", 30s, true},  // the asset's applies
      {"10s", "1h", 30s, false},   // the condition's wins, shorter ...
      {"1h", "10s", 30s, true},    // ... or longer
      {"1m", nullptr, 59s, true},
      {"1m", nullptr, 60s, false},  // exactly as old as its time-to-live
      {"1m", nullptr, -5s, false},  // cached in the future (the clock went back)
  };
  // One fixed instant, so the fake clock and the seeded cached_at agree to the second.
  const auto now = time_::from_epoch_seconds(1'800'000'000);
  for (const auto& c : cases) {
    // A fresh directory for each case, so one case's rewritten cache does not reach the next.
    test::ServeDir dir;
    time_::FakeClock clock(now);
    auto cache = condition_cache(dir);
    // The entry is stamped age seconds before the fake now; a negative age stamps it in the
    // future.
    ASSERT_TRUE(cache.write("a", {{"c", storage::ConditionCacheEntry{cached_result("c"),
                                                                     time_::format_rfc3339(now - c.age)}}}));
    // The command "true" gives a ready status whenever the entry is not reused.
    auto [name, outcome] = run(input("a", asset_yaml("a", {command_with_ttl("c", {"true"}, c.condition_ttl)}, c.asset_ttl)));
    EXPECT_EQ(name, "a");
    ASSERT_TRUE(outcome.result) << outcome.result.error().display();
    ASSERT_EQ(outcome.result->conditions.size(), 1u);
    // The cached status counts as reused only because a fresh evaluation would give a ready one
    // instead.
    bool reused = outcome.result->conditions[0].status == cached_result("c").status;
    EXPECT_EQ(reused, c.reused) << (c.condition_ttl ? c.condition_ttl : "-") << " / " << (c.asset_ttl ? c.asset_ttl : "-")
                                << " age " << c.age.count();
    // Whatever was used is written back with the new time.
    auto entries = cache.read("a");
    // Both the read and its content must be present for the entry to exist.
    ASSERT_TRUE(entries && *entries);
    // A reused result thus starts its age again from zero at each evaluation.
    EXPECT_EQ((**entries).at("c").cached_at, time_::format_rfc3339(now));
    EXPECT_EQ((**entries).at("c").result, outcome.result->conditions[0]);
  }
}

TEST(ServeEvaluateTask, AnUnparsableCachedTimeIsNotReused) {
  test::ServeDir dir;
  auto cache = condition_cache(dir);
  // "yesterday" is no RFC 3339 time, so the age cannot be worked out and the entry counts as
  // stale.
  ASSERT_TRUE(cache.write("a", {{"c", storage::ConditionCacheEntry{cached_result("c"), "yesterday"}}}));
  auto [name, outcome] = run(input("a", asset_yaml("a", {command_with_ttl("c", {"true"}, "1h")})));
  ASSERT_TRUE(outcome.result);
  // Ready proves that the cached drifted status was not used.
  EXPECT_TRUE(outcome.result->ready);
}

TEST(ServeEvaluateTask, AfterASyncEveryConditionIsEvaluatedAfreshAndRewritten) {
  test::ServeDir dir;
  auto cache = condition_cache(dir);
  // Entries stamped now with a 1h time-to-live would be reused without after_sync.
  auto fresh = time_::now_rfc3339();
  ASSERT_TRUE(cache.write("a", {{"c1", storage::ConditionCacheEntry{cached_result("c1"), fresh}},
                                {"c2", storage::ConditionCacheEntry{cached_result("c2"), fresh}}}));
  auto yaml = asset_yaml("a", {command_with_ttl("c1", {"true"}, "1h"), command_with_ttl("c2", {"true"}, "1h")});
  auto [name, outcome] = run(input("a", yaml, /*after_sync=*/true));
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.result->ready);
  auto entries = cache.read("a");
  ASSERT_TRUE(entries && *entries);
  // Both drifted entries were replaced by fresh ready results.
  for (const char* c : {"c1", "c2"}) EXPECT_TRUE((**entries).at(c).result.status.is_ready()) << c;
  // Without after_sync the rewritten entries are reused.
  auto again = run(input("a", yaml));
  ASSERT_TRUE(again.second.result);
  // Ready here shows that the reused entries are the rewritten ready ones, not the drifted ones
  // seeded first.
  EXPECT_TRUE(again.second.result->ready);
}

TEST(ServeEvaluateTask, AFailingConditionLeavesNoResultAndNothingCached) {
  test::ServeDir dir;
  // The second condition cannot be spawned, and the third would succeed.
  auto yaml = asset_yaml("a", {test::command("first", {"true"}), test::command("second", {"/nonexistent/program"}),
                               test::command("third", {"true"})});
  auto [name, outcome] = run(input("a", yaml));
  ASSERT_FALSE(outcome.result);
  // rfind at position 0 checks a prefix; the OS error text after it is not fixed.
  EXPECT_EQ(outcome.result.error().display().rfind("command error: failed to spawn '/nonexistent/program': ", 0), 0u)
      << outcome.result.error().display();
  // Both time stamps are set even when the evaluation fails.
  EXPECT_FALSE(outcome.started_at.empty());
  EXPECT_FALSE(outcome.finished_at.empty());
  // After the failure, neither the evaluation cache file nor the asset's condition cache exists.
  EXPECT_FALSE(fs::exists(dir.state() / "cache" / "evaluate" / "a.json"));
  EXPECT_FALSE(fs::exists(dir.state() / "cache" / "evaluate" / "a"));
}

TEST(ServeEvaluateTask, AnEmptyCommandInAHandEditedAssetIsAnEvaluationError) {
  test::ServeDir dir;
  // A command with no words is reported as a command error.
  auto [name, outcome] = run(input("a", asset_yaml("a", {test::command("empty", {})})));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().display().rfind("command error: ", 0), 0u) << outcome.result.error().display();
}

TEST(ServeEvaluateTask, AnUnwritableEvaluationCacheIsAWarningAndTheResultStays) {
  // The cache is the server's: its failure must not turn a Ready asset
  // into an evaluation error (which would ask for a sync).
  test::ServeDir dir;
  // A regular file where a directory would be makes every path under it uncreatable.
  test::write_file(dir / "file", "not a directory");
  log::Capture capture;
  auto in = input("a", asset_yaml("a", {test::command("c", {"true"})}));
  // Only the evaluation cache fails; the condition cache in the state directory stays writable.
  in.evaluate_cache_dir = dir / "file" / "cache";
  auto [name, outcome] = run(std::move(in));
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
  EXPECT_TRUE(outcome.result->ready);
  ASSERT_EQ(outcome.result->conditions.size(), 1u);
  auto warned = capture.find(log::Level::Warn, "failed to write evaluation cache");
  ASSERT_EQ(warned.size(), 1u);
  // The first field names the asset; the second carries the error text.
  EXPECT_EQ(warned[0].fields.at(0).value, "a");
  EXPECT_FALSE(warned[0].fields.at(1).value.empty());
  EXPECT_TRUE(fs::exists(dir.state() / "cache" / "evaluate" / "a"));  // the condition cache is still written
}

// The assets named by the events of `level` and `message`, in order.
std::vector<std::string> assets_of(const log::Capture& capture, log::Level level, const char* message) {
  // Events without an asset field add nothing; the names keep capture order, so duplicates show
  // up.
  std::vector<std::string> out;
  for (const auto& event : capture.find(level, message))
    for (const auto& field : event.fields)
      if (field.name == "asset") out.push_back(field.value);
  return out;
}

using Names = std::vector<std::string>;

// Evaluates a Ready asset `name` with its evaluation cache in `results`
// and the given spells.
void evaluate_ready(const std::string& name, const fs::path& results,
                    const std::shared_ptr<serve::CacheWriteSpells>& spells) {
  // The single command "true" makes the asset Ready, so any warning comes from the caches.
  auto in = input(name, asset_yaml(name, {test::command("c", {"true"})}));
  in.evaluate_cache_dir = results;
  // Sharing one spells object across calls lets a failure seen in one evaluation be remembered in
  // the next.
  in.cache_spells = spells;
  auto [asset, outcome] = run(std::move(in));
  ASSERT_TRUE(outcome.result) << outcome.result.error().display();
}

// A full or read-only disk fails every evaluation's cache writes: each
// asset's cache warns once for the spell, and says once that it is
// written again.
TEST(ServeEvaluateTask, CacheWriteFailuresWarnOncePerSpell) {
  test::ServeDir dir;
  const fs::path results = dir / "results";
  const fs::path conditions = dir.state() / "cache" / "evaluate";
  // Regular files at both cache locations make every write of either cache fail.
  test::write_file(results, "not a directory");
  test::write_file(conditions, "not a directory");
  const auto spells = std::make_shared<serve::CacheWriteSpells>();
  auto evaluate = [&](const std::string& name) { evaluate_ready(name, results, spells); };
  log::Capture capture;
  // "a" is evaluated twice within the spell but warns only once; "c" is first seen last.
  for (const char* name : {"a", "b", "a", "c"}) evaluate(name);
  for (const char* message : {"failed to write evaluation cache", "failed to write condition cache"})
    EXPECT_EQ(assets_of(capture, log::Level::Warn, message), (Names{"a", "b", "c"})) << message;
  // No recovery is reported while the writes still fail.
  EXPECT_TRUE(capture.find(log::Level::Info, "evaluation cache written again").empty());

  // With the files gone, the next writes succeed and end the spell of each asset that warned.
  fs::remove(results);
  fs::remove(conditions);
  // "b" succeeds twice and is announced once; "c" is not evaluated, so it is not announced.
  for (const char* name : {"b", "a", "b"}) evaluate(name);
  EXPECT_TRUE(fs::exists(results / "a.json"));
  auto again = capture.find(log::Level::Info, "evaluation cache written again");
  EXPECT_EQ(assets_of(capture, log::Level::Info, "evaluation cache written again"), (Names{"b", "a"}));
  ASSERT_FALSE(again.empty());
  // The second field of the recovery message is the evaluation cache directory.
  EXPECT_EQ(again[0].fields.at(1).value, results.string());
  EXPECT_EQ(assets_of(capture, log::Level::Info, "condition cache written again"), (Names{"b", "a"}));

  // A new spell warns again.
  fs::remove_all(results);
  // Only the evaluation cache breaks again; the condition cache directory now exists and keeps
  // working.
  test::write_file(results, "not a directory");
  evaluate("a");
  evaluate("a");
  // The new spell warns for "a" once more, despite the two evaluations.
  EXPECT_EQ(assets_of(capture, log::Level::Warn, "failed to write evaluation cache"), (Names{"a", "b", "c", "a"}));
  // Condition cache warnings stay at the three of the first spell.
  EXPECT_EQ(capture.find(log::Level::Warn, "failed to write condition cache").size(), 3u);
}

// One asset's caches broken beside healthy ones: the healthy writes end
// no spell, so the broken caches warn once and are never said to be
// written again until they are.
TEST(ServeEvaluateTask, ABrokenCacheBesideAHealthyOneIsNotSaidToBeWrittenAgain) {
  test::ServeDir dir;
  const fs::path results = dir / "results";
  const fs::path conditions = dir.state() / "cache" / "evaluate";
  // A directory at bad.json blocks only that asset's evaluation cache file.
  test::write_file(results / "bad.json" / "inside", "a directory where the file belongs");
  // A file at "bad" blocks only that asset's condition cache directory.
  test::write_file(conditions / "bad", "a file where the directory belongs");
  const auto spells = std::make_shared<serve::CacheWriteSpells>();
  auto evaluate = [&](const std::string& name) { evaluate_ready(name, results, spells); };
  log::Capture capture;
  // The successful writes for "good" in between do not end the spell for "bad".
  for (const char* name : {"bad", "good", "bad", "good", "bad"}) evaluate(name);
  for (const char* message : {"failed to write evaluation cache", "failed to write condition cache"})
    EXPECT_EQ(assets_of(capture, log::Level::Warn, message), (Names{"bad"})) << message;
  for (const char* message : {"evaluation cache written again", "condition cache written again"})
    EXPECT_TRUE(capture.find(log::Level::Info, message).empty()) << message;

  fs::remove_all(results / "bad.json");
  fs::remove(conditions / "bad");
  // "good" never failed and is never announced; "bad" is announced once, on its first successful
  // write.
  for (const char* name : {"good", "bad", "bad"}) evaluate(name);
  for (const char* message : {"evaluation cache written again", "condition cache written again"})
    EXPECT_EQ(assets_of(capture, log::Level::Info, message), (Names{"bad"})) << message;
}

TEST(ServeEvaluateTask, AnAssetWithoutDriftHandlersIsReadyAndCachesNoCondition) {
  test::ServeDir dir;
  // No conditions and no sync spec.
  auto in = input("a", asset_yaml("a", {}, nullptr, /*with_handler=*/false));
  in.evaluate_cache_dir = dir / "results";
  auto [name, outcome] = run(std::move(in));
  ASSERT_TRUE(outcome.result);
  EXPECT_TRUE(outcome.result->ready);
  EXPECT_TRUE(outcome.result->conditions.empty());
  // With nothing evaluated, no evaluation id is given.
  EXPECT_FALSE(outcome.result->evaluation_id);
  // The evaluation cache file is written even without conditions.
  EXPECT_TRUE(fs::exists(dir / "results" / "a.json"));
  auto entries = condition_cache(dir).read("a");
  // A missing cache, an empty read or an empty map all mean that no condition was cached.
  EXPECT_TRUE(!entries || !*entries || (*entries)->empty());
}

TEST(ServeEvaluateTask, UnparsableYamlIsAParseError) {
  test::ServeDir dir;
  // An unclosed flow sequence makes the YAML unparsable.
  auto [name, outcome] = run(input("a", "spec: [unclosed"));
  ASSERT_FALSE(outcome.result);
  // Only the prefix is fixed; the parser's message follows it.
  EXPECT_EQ(outcome.result.error().display().rfind("failed to parse compiled asset: ", 0), 0u);
}

namespace {

// Parses RFC 3339 text to a time point; both steps take for granted that the text is well formed.
time_::TimePoint parsed(const std::string& text) { return time_::parse_rfc3339(text)->time_point().value(); }

// "fast" is spawned only once "slow" holds the single permit, so fast must wait for it, and the
// caller can compare fast's start with slow's end.
async::Task<std::vector<serve::EvaluateTaskResult>> two_on_one_permit(std::string slow, std::string fast) {
  auto sem = async::Semaphore::create(1);
  async::TaskSet<serve::EvaluateTaskResult> set(co_await boost::asio::this_coro::executor);
  auto first = input("slow", std::move(slow));
  first.semaphore = sem;
  set.spawn("slow", serve::run_evaluate_task(std::move(first)));
  // No permit available means that slow's task has taken it.
  std::function<bool()> slow_holds = [&sem] { return sem->available() == 0; };
  while (!slow_holds()) co_await async::sleep_for(1ms);
  auto second = input("fast", std::move(fast));
  second.semaphore = sem;
  set.spawn("fast", serve::run_evaluate_task(std::move(second)));
  std::vector<serve::EvaluateTaskResult> out;
  // Takes two results in the order the set gives them back; value() takes for granted that each
  // task ended with a result.
  for (int i = 0; i < 2; ++i) out.push_back(std::move((co_await set.next()).outcome->value()));
  // Both evaluations gave back the permit.
  EXPECT_EQ(sem->available(), 1u);
  co_return out;
}

}  // namespace

TEST(ServeEvaluateTask, ThePermitIsHeldForTheWholeEvaluation) {
  test::ServeDir dir;
  // The slow asset sleeps half a second while it holds the permit.
  auto out = test::run_task(two_on_one_permit(asset_yaml("slow", {test::command("c", {"sleep", "0.5"})}),
                                              asset_yaml("fast", {test::command("c", {"true"})})));
  ASSERT_EQ(out.size(), 2u);
  // Slow finishes first, so the set gives it back first.
  EXPECT_EQ(out[0].first, "slow");
  EXPECT_EQ(out[1].first, "fast");
  ASSERT_TRUE(out[0].second.result && out[1].second.result);
  // The second evaluation started only once the first had ended.
  EXPECT_GE(parsed(out[1].second.started_at), parsed(out[0].second.finished_at));
}

namespace {

// Gives -1 for a missing, empty, non-numeric or non-positive file, so callers can poll until the
// child has written it.
pid_t read_pid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return -1;
}

// The block ends, and the set with it, once the child has written its pid or after 20s, while the
// evaluation still runs; the test expects that end to cancel the evaluation.
async::Task<bool> cancel_running(std::string yaml, fs::path pid_file) {
  {
    async::TaskSet<serve::EvaluateTaskResult> set(co_await boost::asio::this_coro::executor);
    set.spawn("a", serve::run_evaluate_task(input("a", std::move(yaml))));
    auto deadline = async::Clock::now() + 20s;
    while (read_pid(pid_file) <= 0 && async::Clock::now() < deadline) co_await async::sleep_for(5ms);
  }
  // Leaves time for the cancellation to take effect before the task returns.
  co_await async::sleep_for(200ms);
  co_return true;
}

}  // namespace

TEST(ServeEvaluateTask, CancellationKillsTheRunningCommand) {
  test::ServeDir dir;
  auto pid_file = dir / "pid";
  // The shell writes its own pid, then exec replaces it with sleep, so the pid written is that of
  // the long-running process.
  auto yaml = asset_yaml("a", {test::command("c", {"sh", "-c", "echo $$ > '" + pid_file.string() + "'; exec sleep 60"})});
  test::run_task(cancel_running(yaml, pid_file));
  pid_t pid = read_pid(pid_file);
  ASSERT_GT(pid, 0);
  bool gone = false;
  // Signal 0 only checks whether the process exists, and ESRCH means it is gone; this polls for at
  // most 200 × 50ms = 10s.
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = ::kill(pid, 0) == -1 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  // A cancelled evaluation writes no evaluation cache.
  EXPECT_FALSE(fs::exists(dir.state() / "cache" / "evaluate" / "a.json"));
}

}  // namespace serve_evaluate_task_test
