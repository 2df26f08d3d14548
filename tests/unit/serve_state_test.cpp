#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "runtime/serve/state.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/storage/local_suspended_store.hpp"
#include "support/files.hpp"
#include "support/memory_suspended_store.hpp"

namespace serve_state_test {

namespace sv = tarv::serve;
namespace cp = tarv::compile;
namespace ev = tarv::evaluate;
namespace sy = tarv::sync;
using tarv::log::Level;
using namespace std::chrono_literals;
using Names = std::vector<std::string>;
using Edges = std::vector<cp::GraphEdge>;

namespace {

// One controller's state machine over an in-memory suspension store, with
// the monotonic clock and the wall clock (suspension times) both set by
// the test.
struct Machine {
  std::shared_ptr<sv::ManualClock> clock = std::make_shared<sv::ManualClock>();
  std::shared_ptr<tarv::test::MemorySuspendedStore> store = std::make_shared<tarv::test::MemorySuspendedStore>();
  tarv::platform::time::FakeClock wall{tarv::platform::time::from_epoch_seconds(1700000000)};
  sv::ServeState state;

  explicit Machine(const Edges& edges = {}) : state(edges, store, clock) {}

  sv::Instant now() const { return clock->now(); }
  void advance(sv::Span d) { clock->advance(d); }

  // Starts every queued evaluation (no limit) and returns their names.
  Names spawn_evaluations() {
    Names out;
    while (auto a = state.next_spawnable(std::nullopt)) out.push_back(*a);
    return out;
  }
  Names spawn_syncs() {
    Names out;
    while (auto a = state.next_syncable(std::nullopt)) out.push_back(*a);
    return out;
  }
};

sv::AssetEntry entry(std::string name, std::optional<int> interval_secs = std::nullopt, bool auto_sync = true,
                     bool has_on_drift = true) {
  sv::AssetEntry e;
  e.name = std::move(name);
  if (interval_secs) e.interval = tarv::duration::Length{static_cast<std::uint64_t>(*interval_secs), 0};
  e.auto_sync = auto_sync;
  e.has_on_drift = has_on_drift;
  return e;
}

std::vector<sv::AssetEntry> entries(const Names& names) {
  std::vector<sv::AssetEntry> out;
  for (const auto& n : names) out.push_back(entry(n));
  return out;
}

// An evaluation result with `ready` Ready and `drifted` drifted conditions.
sv::EvaluateCompletion evaluated(const std::string& asset, int ready, int drifted = 0) {
  ev::AssetEvalResult r;
  r.asset_name = asset;
  r.ready = drifted == 0;
  for (int i = 0; i < ready; ++i) r.conditions.push_back({"ok" + std::to_string(i), "SQL", ev::ConditionStatus::ready()});
  for (int i = 0; i < drifted; ++i)
    r.conditions.push_back({"bad" + std::to_string(i), "SQL", ev::ConditionStatus::drifted("stale")});
  return r;
}

sv::EvaluateCompletion eval_error() { return tarv::fail(ev::EvaluateError::command("boom")); }

sv::SyncCompletion synced(bool success, const std::string& id = "exec", int stages = 1) {
  sy::SyncExecutionResult r;
  r.execution_id = id;
  r.asset_name = "x";
  r.stages.resize(static_cast<std::size_t>(stages));
  r.success = success;
  return r;
}

sv::SyncCompletion sync_error() { return tarv::fail(sy::SyncError(sy::SyncError::Code::Spawn, "nope")); }

std::string field(const tarv::log::Event& e, const std::string& name) {
  for (const auto& f : e.fields)
    if (f.name == name) return f.value;
  return "<none>";
}

Names queue(const sv::WorkQueue& q) {
  auto names = q.items();
  return Names(names.begin(), names.end());
}

// ---- start-up ----

struct StartCase {
  const char* label;
  Edges edges;
  std::map<std::string, bool> restored;
  Names assets;
  Names queued;
};

TEST(ServeState, StartUpQueuesAssetsNotKnownReadyWhoseUpstreamsAreReady) {
  const StartCase cases[] = {
      {"no upstreams, nothing restored", {}, {}, {"a"}, {"a"}},
      {"restored Ready", {}, {{"a", true}}, {"a"}, {}},
      {"restored not Ready", {}, {{"a", false}}, {"a"}, {"a"}},
      {"upstream without a readiness entry", {{"a", "b"}}, {}, {"a", "b"}, {"a"}},
      {"upstream restored not Ready", {{"a", "b"}}, {{"a", false}}, {"a", "b"}, {"a"}},
      {"upstream restored Ready", {{"a", "b"}}, {{"a", true}}, {"a", "b"}, {"b"}},
      {"upstream outside the component restored Ready", {{"far", "b"}}, {{"far", true}}, {"b"}, {"b"}},
      {"one of two upstreams not Ready", {{"a", "c"}, {"b", "c"}}, {{"a", true}, {"b", false}}, {"c", "b", "a"},
       {"b"}},
  };
  for (const auto& c : cases) {
    Machine m(c.edges);
    m.state.restore_readiness(c.restored);
    m.state.register_assets(entries(c.assets));
    EXPECT_EQ(queue(m.state.eval_queue()), c.queued) << c.label;
  }
}

TEST(ServeState, RegisteringStartsTimersAndRecordsFlags) {
  Machine m;
  m.state.restore_readiness({{"other", true}});
  m.state.register_assets({entry("a", 60), entry("b", std::nullopt, false, true), entry("c", 10, true, false)});
  EXPECT_EQ(m.state.scheduler().next_due("a"), m.now() + 60s);
  EXPECT_FALSE(m.state.scheduler().next_due("b"));
  EXPECT_EQ(m.state.next_due_instant(), m.now() + 10s);
  EXPECT_FALSE(m.state.asset_flags().at("b").auto_sync);
  EXPECT_FALSE(m.state.asset_flags().at("c").has_on_drift);
  EXPECT_TRUE(m.state.readiness().at("other"));  // kept, though outside the component
  EXPECT_EQ(m.state.own_readiness(), (std::map<std::string, bool>{}));
}

// ---- timer steps ----

TEST(ServeState, TimerStepsOfAnAssetStillEvaluatingQueueNothing) {
  Machine m;
  m.state.register_assets({entry("a", 60)});
  EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
  for (int i = 0; i < 2; ++i) {
    m.advance(60s);
    m.state.enqueue_due();
    EXPECT_TRUE(m.state.eval_queue().empty());
    EXPECT_EQ(m.state.scheduler().next_due("a"), m.now() + 60s);
  }
}

TEST(ServeState, TimerStepWithAnUpstreamNotReadyIsSkippedAndMovesTheDueTime) {
  Machine m(Edges{{"a", "b"}});
  m.state.restore_readiness({{"a", false}});
  m.state.register_assets({entry("a"), entry("b", 60)});
  EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
  tarv::log::Capture capture(Level::Debug);
  m.advance(61s);
  m.state.enqueue_due();
  EXPECT_TRUE(m.state.eval_queue().empty());
  EXPECT_EQ(m.state.scheduler().next_due("b"), m.now() + 60s);
  auto skipped = capture.find(Level::Debug, "evaluate skipped: upstream not ready");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].target, sv::kStateTarget);
  EXPECT_EQ(field(skipped[0], "asset"), "b");

  // Once the upstream is Ready the next step queues it.
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  m.advance(60s);
  m.state.enqueue_due();
  EXPECT_EQ(queue(m.state.eval_queue()), Names{"b"});
  m.state.enqueue_due();  // already queued: still once
  EXPECT_EQ(queue(m.state.eval_queue()), Names{"b"});
}

TEST(ServeState, EachTimerStepHandlesTheEarliestAssetOnly) {
  Machine m;
  m.state.enqueue_due();  // no timers: nothing happens
  m.state.restore_readiness({{"a", true}, {"b", true}});
  m.state.register_assets({entry("a", 30), entry("b", 20)});
  m.advance(40s);
  m.state.enqueue_due();
  EXPECT_EQ(queue(m.state.eval_queue()), Names{"b"});
  m.state.enqueue_due();
  EXPECT_EQ(queue(m.state.eval_queue()), (Names{"b", "a"}));
  EXPECT_EQ(m.state.next_due_instant(), m.now() + 20s);
}

// ---- starting tasks ----

TEST(ServeState, EvaluationLimitsHoldBackStarts) {
  Machine m;
  m.state.register_assets(entries({"a", "b", "c"}));
  EXPECT_FALSE(m.state.next_spawnable(0));
  EXPECT_EQ(m.state.next_spawnable(2), "a");
  EXPECT_EQ(m.state.next_spawnable(2), "b");
  EXPECT_FALSE(m.state.next_spawnable(2));
  EXPECT_EQ(queue(m.state.eval_queue()), Names{"c"});  // untouched
  EXPECT_EQ(m.state.next_spawnable(std::nullopt), "c");
}

TEST(ServeState, AQueuedEvaluationOfARunningAssetIsDropped) {
  Machine m;
  m.state.register_assets(entries({"a", "b"}));
  EXPECT_EQ(m.state.next_spawnable(std::nullopt), "a");
  // A sync of "a" ends while its evaluation runs: the check is queued.
  m.state.on_sync_complete("a", synced(true));
  EXPECT_EQ(queue(m.state.eval_queue()), (Names{"b", "a"}));
  EXPECT_EQ(m.spawn_evaluations(), Names{"b"});
  EXPECT_TRUE(m.state.eval_queue().empty());
}

TEST(ServeState, SyncLimitsHoldBackStarts) {
  Machine m;
  m.state.register_assets(entries({"a", "b", "c"}));
  for (const char* a : {"a", "b", "c"}) EXPECT_TRUE(m.state.request_sync(a));
  EXPECT_FALSE(m.state.next_syncable(0));
  EXPECT_EQ(m.state.next_syncable(2), "a");
  EXPECT_EQ(m.state.next_syncable(2), "b");
  EXPECT_FALSE(m.state.next_syncable(2));
  EXPECT_EQ(queue(m.state.sync_queue()), Names{"c"});
}

// ---- sync requests ----

struct RequestCase {
  const char* label;
  std::function<void(Machine&)> setup;
  bool accepted;
  int exists_calls;  // questions to the store made by the request itself
};

TEST(ServeState, RequestSyncRefusals) {
  auto start_sync = [](Machine& m) {
    ASSERT_TRUE(m.state.request_sync("a"));
    ASSERT_EQ(m.spawn_syncs(), Names{"a"});
  };
  const RequestCase cases[] = {
      {"accepted", [](Machine&) {}, true, 1},
      {"auto sync off", [](Machine& m) { m.state.register_assets({entry("a", {}, false, true)}); }, false, 1},
      {"no drift handlers", [](Machine& m) { m.state.register_assets({entry("a", {}, true, false)}); }, false, 1},
      {"already syncing", start_sync, false, 1},
      {"suspended", [](Machine& m) { m.store->suspend("a"); }, false, 1},
      {"backed off",
       [&](Machine& m) {
         start_sync(m);
         m.state.on_sync_complete("a", synced(false));
       },
       false, 1},
      {"already queued", [](Machine& m) { ASSERT_TRUE(m.state.request_sync("a")); }, false, 1},
      // A halt may be what it cannot show.
      {"a store that cannot answer counts as suspended", [](Machine& m) { m.store->fail_exists = true; }, false, 1},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    c.setup(m);
    const Names before = queue(m.state.sync_queue());
    const int calls_before = m.store->exists_calls;
    EXPECT_EQ(m.state.request_sync("a"), c.accepted) << c.label;
    EXPECT_EQ(m.store->exists_calls - calls_before, c.exists_calls) << c.label;
    if (!c.accepted) {
      EXPECT_EQ(queue(m.state.sync_queue()), before) << c.label;
    }
  }
  Machine m;
  EXPECT_FALSE(m.state.request_sync("ghost"));
  EXPECT_EQ(m.store->exists_calls, 0);  // an unregistered asset is refused before the store is asked
}

TEST(ServeState, ASuspensionCheckThatFailsWarnsOncePerAssetWhileItLastsAndIsAskedAgainNextTime) {
  Machine m;
  m.state.register_assets({entry("a"), entry("b"), entry("off", {}, false, true)});
  m.spawn_evaluations();
  m.store->fail_exists = true;
  tarv::log::Capture capture;
  for (int i = 0; i < 3; ++i)
    for (const char* asset : {"a", "b", "off"}) m.state.on_evaluate_complete(asset, evaluated(asset, 0, 1));
  EXPECT_TRUE(m.state.sync_queue().empty());
  const char* const kWarning = "cannot tell whether the asset is suspended, no sync for now";
  auto warned = capture.find(Level::Warn, kWarning);
  ASSERT_EQ(warned.size(), 2u);  // none for an asset that would not be synced anyway
  EXPECT_EQ(field(warned[0], "asset"), "a");
  EXPECT_EQ(field(warned[0], "error"), "I/O error: store refused");
  EXPECT_EQ(field(warned[1], "asset"), "b");
  // Nothing counted, nothing held back: the next evaluation asks again.
  EXPECT_FALSE(m.state.guardrail().backoff_until("a"));

  m.store->fail_exists = false;
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
  EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"});
  ASSERT_EQ(m.spawn_syncs(), Names{"a"});
  m.state.on_sync_complete("a", synced(true));
  // A new failure after the store had answered is reported again; b's
  // has lasted all along.
  m.store->fail_exists = true;
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
  m.state.on_evaluate_complete("b", evaluated("b", 0, 1));
  warned = capture.find(Level::Warn, kWarning);
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_EQ(field(warned[2], "asset"), "a");
  EXPECT_TRUE(m.state.sync_queue().empty());
}

// ---- evaluations ----

TEST(ServeState, EvaluationsLogTheirOutcomeAndRestartTheTimer) {
  Machine m;
  m.state.register_assets({entry("a", 60)});
  m.spawn_evaluations();
  m.advance(45s);
  tarv::log::Capture capture;
  m.state.on_evaluate_complete("a", evaluated("a", 2));
  EXPECT_TRUE(m.state.in_flight_evaluations().empty());
  EXPECT_EQ(m.state.scheduler().next_due("a"), m.now() + 60s);
  EXPECT_EQ(m.state.ready_counts().at("a"), 2u);
  auto done = capture.find(Level::Info, "evaluated");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(field(done[0], "asset"), "a");
  EXPECT_EQ(field(done[0], "ready"), "true");

  m.state.on_evaluate_complete("a", eval_error());
  auto failed = capture.find(Level::Error, "evaluation failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "error"), "command error: boom");
  EXPECT_FALSE(m.state.readiness().at("a"));
  EXPECT_EQ(m.state.ready_counts().at("a"), 0u);
  EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"});  // an error asks for a sync
  EXPECT_EQ(m.state.own_readiness(), (std::map<std::string, bool>{{"a", false}}));
}

TEST(ServeState, TurningReadyRequestsSyncsOfDependentsOnce) {
  Machine m(Edges{{"a", "b"}, {"a", "c"}, {"a", "d"}, {"x", "d"}});
  m.state.register_assets({entry("a"), entry("b"), entry("c", {}, false, true), entry("d")});
  tarv::log::Capture capture(Level::Debug);
  m.state.on_evaluate_complete("a", evaluated("a", 1));  // first evaluation ever
  EXPECT_EQ(queue(m.state.sync_queue()), (Names{"b", "d"}));
  EXPECT_EQ(queue(m.state.eval_queue()), Names{"a"});  // dependents are not queued for evaluation
  auto propagated = capture.find(Level::Debug, "propagating to downstream");
  ASSERT_EQ(propagated.size(), 2u);
  EXPECT_EQ(field(propagated[0], "downstream"), "b");
  EXPECT_EQ(field(propagated[1], "downstream"), "d");

  m.spawn_syncs();
  m.state.on_sync_complete("b", synced(true));
  m.state.on_sync_complete("d", synced(true));
  m.state.on_evaluate_complete("a", evaluated("a", 1));  // Ready again: nothing
  EXPECT_TRUE(m.state.sync_queue().empty());

  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));  // drifts (and asks a sync of itself)
  EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"});
  m.state.on_evaluate_complete("a", evaluated("a", 1));  // turns Ready again: dependents follow
  EXPECT_EQ(queue(m.state.sync_queue()), (Names{"a", "b", "d"}));
}

TEST(ServeState, AReadyEvaluationOfAnAssetRestoredReadyPropagatesNothing) {
  Machine m(Edges{{"a", "b"}});
  m.state.restore_readiness({{"a", true}});
  m.state.register_assets(entries({"a", "b"}));
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_TRUE(m.state.sync_queue().empty());
}

// ---- degradation after a sync ----

struct DegradationCase {
  const char* label;
  std::optional<int> before;  // Ready count of the evaluation before the sync; none: no evaluation
  sv::EvaluateCompletion after;
  std::optional<std::string> reason;
};

TEST(ServeState, TheCheckAfterASyncSuspendsOnFewerReadyConditions) {
  const DegradationCase cases[] = {
      {"error after 2", 2, eval_error(), "degradation after sync: ready conditions 2 \u2192 0"},
      {"1 after 2", 2, evaluated("a", 1, 1), "degradation after sync: ready conditions 2 \u2192 1"},
      {"as many", 2, evaluated("a", 2, 1), std::nullopt},
      {"more", 1, evaluated("a", 3), std::nullopt},
      {"no previous count", std::nullopt, eval_error(), std::nullopt},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    if (c.before) m.state.on_evaluate_complete("a", evaluated("a", *c.before, 1));
    m.state.request_sync("a");  // queued already after a drifted evaluation
    ASSERT_EQ(m.spawn_syncs(), Names{"a"}) << c.label;
    m.state.on_sync_complete("a", synced(true));
    EXPECT_TRUE(m.state.post_sync().count("a")) << c.label;
    m.state.on_evaluate_complete("a", c.after);
    EXPECT_FALSE(m.state.post_sync().count("a")) << c.label;
    const auto stored = m.state.store_unstored_suspensions();
    if (!c.reason) {
      EXPECT_TRUE(stored.empty()) << c.label;
      EXPECT_TRUE(m.store->records.empty()) << c.label;
      continue;
    }
    ASSERT_EQ(stored.size(), 1u) << c.label;
    EXPECT_EQ(stored[0], (sv::SuspendedEvent{"a", *c.reason})) << c.label;
    EXPECT_EQ(m.store->records.at("a"), (sv::SuspendedInfo{"a", *c.reason, "2023-11-14T22:13:20+00:00", {}}));
  }
}

TEST(ServeState, FewerReadyConditionsOutsideTheCheckAfterSyncSuspendNothing) {
  Machine m;
  m.state.register_assets({entry("a")});
  m.state.on_evaluate_complete("a", evaluated("a", 3));
  m.state.on_evaluate_complete("a", eval_error());
  EXPECT_FALSE(m.state.suspension_write_due());
  EXPECT_TRUE(m.state.store_unstored_suspensions().empty());
  EXPECT_TRUE(m.store->records.empty());
}

// What happens between the start of a sync and its check, as steps
// applied to one asset that has two conditions.
enum class Step {
  EvalReady,      // an evaluation finishes: 2 Ready conditions
  EvalOneReady,   // 1 Ready, 1 drifted
  EvalDrifted,    // 0 Ready, 2 drifted
  StartEval,      // an evaluation starts (its timer came)
  StartSync,      // the queued sync starts
  SyncRan,        // the sync ends: its stages ran and succeeded
  SyncSkipped,    // the sync ends: given up, its lock stayed taken (or its lock store failed)
  SyncUnusable,   // the sync ends with an error before anything ran: its compiled asset does not read
};

struct BaselineCase {
  const char* label;
  std::vector<Step> steps;
  std::optional<std::string> reason;  // of the suspension, none: not suspended
};

void apply(Machine& m, Step step) {
  switch (step) {
    case Step::EvalReady: m.state.on_evaluate_complete("a", evaluated("a", 2)); break;
    case Step::EvalOneReady: m.state.on_evaluate_complete("a", evaluated("a", 1, 1)); break;
    case Step::EvalDrifted: m.state.on_evaluate_complete("a", evaluated("a", 0, 2)); break;
    case Step::StartEval:
      m.state.enqueue_due();
      ASSERT_EQ(m.spawn_evaluations(), Names{"a"});
      break;
    case Step::StartSync: ASSERT_EQ(m.spawn_syncs(), Names{"a"}); break;
    case Step::SyncRan: m.state.on_sync_complete("a", synced(true)); break;
    case Step::SyncSkipped: m.state.on_sync_complete("a", synced(true, "owner", 0)); break;
    case Step::SyncUnusable:
      m.state.on_sync_complete("a", tarv::fail(sy::SyncError(sy::SyncError::Code::ParseCompiledAsset, "bad")));
      break;
  }
}

TEST(ServeState, TheCheckComparesWithTheCountAsTheSyncStartedAndOnlyAfterASyncThatRan) {
  using S = Step;
  const BaselineCase cases[] = {
      // Another server repairs the asset while this one waits for the lock,
      // and it drifts again: nothing ran here, nothing degraded.
      {"skipped, Ready meanwhile, then drifted",
       {S::EvalDrifted, S::StartSync, S::StartEval, S::EvalReady, S::SyncSkipped, S::StartEval, S::EvalDrifted},
       std::nullopt},
      {"ran and worsened", {S::EvalOneReady, S::StartSync, S::SyncRan, S::StartEval, S::EvalDrifted},
       "degradation after sync: ready conditions 1 \u2192 0"},
      // A condition broken by something else while the lock attempt ran.
      {"skipped, then worse", {S::EvalOneReady, S::StartSync, S::SyncSkipped, S::StartEval, S::EvalDrifted},
       std::nullopt},
      {"could not start, then worse", {S::EvalOneReady, S::StartSync, S::SyncUnusable, S::StartEval, S::EvalDrifted},
       std::nullopt},
      {"a better evaluation during the sync does not raise the count compared with",
       {S::EvalOneReady, S::StartSync, S::StartEval, S::EvalReady, S::SyncRan, S::StartEval, S::EvalOneReady},
       std::nullopt},
      {"a worse evaluation during the sync does not lower it",
       {S::EvalOneReady, S::StartSync, S::StartEval, S::EvalDrifted, S::SyncRan, S::StartEval, S::EvalDrifted},
       "degradation after sync: ready conditions 1 \u2192 0"},
      // The evaluation running as the sync ends began before: not the check.
      {"an evaluation that began before the sync ended is no check",
       {S::EvalOneReady, S::StartSync, S::StartEval, S::SyncRan, S::EvalDrifted, S::StartEval, S::EvalOneReady},
       std::nullopt},
      {"the check follows it",
       {S::EvalOneReady, S::StartSync, S::StartEval, S::SyncRan, S::EvalOneReady, S::StartEval, S::EvalDrifted},
       "degradation after sync: ready conditions 1 \u2192 0"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a", 1)});
    m.spawn_evaluations();
    for (Step step : c.steps) {
      m.advance(1s);
      apply(m, step);
      if (testing::Test::HasFatalFailure()) FAIL() << c.label;
    }
    m.state.store_unstored_suspensions();
    EXPECT_TRUE(m.state.post_sync().empty()) << c.label;
    if (c.reason) {
      ASSERT_EQ(m.store->records.count("a"), 1u) << c.label;
      EXPECT_EQ(m.store->records.at("a").reason, *c.reason) << c.label;
    } else {
      EXPECT_TRUE(m.store->records.empty()) << c.label;
    }
  }
}

TEST(ServeState, AnEvaluationThatBeganBeforeTheSyncEndedAsksForNoSyncAndQueuesTheCheck) {
  Machine m;
  m.state.register_assets({entry("a", 1)});
  m.spawn_evaluations();
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
  ASSERT_EQ(m.spawn_syncs(), Names{"a"});
  m.advance(1s);
  m.state.enqueue_due();
  ASSERT_EQ(m.spawn_evaluations(), Names{"a"});
  m.state.on_sync_complete("a", synced(true));
  EXPECT_TRUE(m.state.awaits_check_after_sync("a"));
  EXPECT_TRUE(m.spawn_evaluations().empty());  // still running
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));  // saw the asset before the sync's end
  EXPECT_TRUE(m.state.sync_queue().empty());
  EXPECT_FALSE(m.state.guardrail().backoff_until("a"));
  EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
  EXPECT_TRUE(m.state.awaits_check_after_sync("a"));
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_FALSE(m.state.awaits_check_after_sync("a"));
  EXPECT_TRUE(m.state.readiness().at("a"));

  // Ended abnormally, such an evaluation leaves the check queued too.
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
  ASSERT_EQ(m.spawn_syncs(), Names{"a"});
  m.state.enqueue_due();
  ASSERT_EQ(m.spawn_evaluations(), Names{"a"});
  m.state.on_sync_complete("a", synced(true));
  EXPECT_TRUE(m.state.release_evaluation("a"));
  EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
  EXPECT_EQ(m.state.post_sync(), (std::unordered_set<std::string>{"a"}));
}

// ---- syncs that ran nothing or changed nothing ----

enum class Idle { LockSkipped, RanButStillDrifted };

struct HoldCase {
  const char* label;
  Idle idle;
};

// Drifts "a", starts its sync and ends it without a repair: either given
// up for its lock, or run and then checked not Ready.
void idle_sync(Machine& m, Idle idle) {
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
  ASSERT_EQ(m.spawn_syncs(), Names{"a"});
  if (idle == Idle::LockSkipped) {
    m.state.on_sync_complete("a", synced(true, "owner", 0));
    EXPECT_FALSE(m.state.suspension_write_due());
    EXPECT_FALSE(m.state.post_sync().count("a"));
    EXPECT_TRUE(m.state.awaits_check_after_sync("a"));  // no cached condition results
    EXPECT_EQ(m.spawn_evaluations(), Names{"a"});        // a fresh look at once
  } else {
    m.state.on_sync_complete("a", synced(true));
    EXPECT_FALSE(m.state.suspension_write_due());
    EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
  }
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
  EXPECT_FALSE(m.state.suspension_write_due());
}

TEST(ServeState, ASyncThatRanNothingOrRepairedNothingHoldsTheNextOneBackWithoutCountingAFailure) {
  const HoldCase cases[] = {{"lock skipped", Idle::LockSkipped}, {"ran, still drifted", Idle::RanButStillDrifted}};
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.spawn_evaluations();
    // Again and again: held back 30 s each time, never counted, never
    // suspended.
    for (int round = 0; round < 5; ++round) {
      idle_sync(m, c.idle);
      EXPECT_TRUE(m.state.sync_queue().empty()) << c.label;
      EXPECT_EQ(m.state.guardrail().backoff_until("a"), m.now() + 30s) << c.label;
      EXPECT_EQ(m.state.guardrail().failure_count("a"), 0u) << c.label;
      m.advance(29s);
      EXPECT_FALSE(m.state.request_sync("a")) << c.label;
      m.advance(1s);
    }
    EXPECT_TRUE(m.store->records.empty()) << c.label;

    // A failure after a hold is the first: 30 s, no suspension.
    m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
    ASSERT_EQ(m.spawn_syncs(), Names{"a"});
    m.state.on_sync_complete("a", synced(false));
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    EXPECT_EQ(m.state.guardrail().failure_count("a"), 1u) << c.label;
    EXPECT_EQ(m.state.guardrail().backoff_until("a"), m.now() + 30s) << c.label;
  }
}

TEST(ServeState, AReadyEvaluationLiftsAHoldButNotAFailureBackOff) {
  for (Idle idle : {Idle::LockSkipped, Idle::RanButStillDrifted}) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.spawn_evaluations();
    idle_sync(m, idle);
    m.state.on_evaluate_complete("a", evaluated("a", 1));
    EXPECT_FALSE(m.state.guardrail().backoff_until("a"));
    m.state.on_evaluate_complete("a", evaluated("a", 0, 1));  // a new drift is synced at once
    EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"});
  }
  Machine m;
  m.state.register_assets({entry("a")});
  m.state.on_sync_complete("a", synced(false));
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_EQ(m.state.guardrail().failure_count("a"), 1u);
  EXPECT_EQ(m.state.guardrail().backoff_until("a"), m.now() + 30s);
}

// ---- sync outcomes and the guardrail ----

struct FailureCase {
  const char* label;
  sv::SyncCompletion third;
  std::optional<std::string> execution_id;
};

TEST(ServeState, TwoFailuresBackOffAndTheThirdSuspends) {
  const FailureCase cases[] = {
      {"third a failed run", synced(false, "e3"), std::string("e3")},
      {"third an error", sync_error(), std::nullopt},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    // Each sync's suspension, as stored and announced.
    auto run = [&](const sv::SyncCompletion& outcome) {
      EXPECT_TRUE(m.state.request_sync("a")) << c.label;
      EXPECT_EQ(m.spawn_syncs(), Names{"a"});
      m.state.on_sync_complete("a", outcome);
      return m.state.store_unstored_suspensions();
    };
    EXPECT_TRUE(run(synced(false, "e1")).empty());
    EXPECT_EQ(m.state.guardrail().backoff_until("a"), m.now() + 30s);
    m.advance(29s);
    EXPECT_FALSE(m.state.request_sync("a"));
    m.advance(1s);
    EXPECT_TRUE(run(sync_error()).empty());
    EXPECT_EQ(m.state.guardrail().backoff_until("a"), m.now() + 60s);
    m.advance(60s);
    const auto stored = run(c.third);
    ASSERT_EQ(stored.size(), 1u) << c.label;
    EXPECT_EQ(stored[0], (sv::SuspendedEvent{"a", "3 consecutive sync failures"}));
    EXPECT_EQ(m.store->records.at("a").execution_id, c.execution_id) << c.label;
    EXPECT_EQ(m.store->records.at("a").reason, "3 consecutive sync failures");
    // Suspended or not, the asset gets its check after the sync.
    EXPECT_TRUE(m.state.post_sync().count("a"));
    EXPECT_TRUE(m.state.eval_queue().contains("a"));
    m.advance(1h);
    EXPECT_FALSE(m.state.request_sync("a"));  // suspended
  }
}

TEST(ServeState, SyncOutcomesAreLogged) {
  Machine m;
  m.state.register_assets({entry("a")});
  tarv::log::Capture capture;
  m.state.on_sync_complete("a", synced(false));
  m.state.on_sync_complete("a", sync_error());
  auto completed = capture.find(Level::Info, "sync completed");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(field(completed[0], "asset"), "a");
  EXPECT_EQ(field(completed[0], "success"), "false");
  auto failed = capture.find(Level::Error, "sync failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(field(failed[0], "error"), "failed to spawn process: nope");
}

struct ClearCase {
  const char* label;
  sv::SyncCompletion outcome;
  bool ran;  // false: skipped for its lock, which holds the next sync back and needs no check
  std::uint32_t failures_after;  // the count the outcome leaves
};

TEST(ServeState, ASuccessClearsTheFailureCountAndALockSkippedSyncKeepsIt) {
  const ClearCase cases[] = {
      {"stages ran", synced(true, "ok"), true, 0},
      // Another server holds the lock: nothing ran here, so nothing is
      // learnt about the sync either way.
      {"skipped for its lock: no stages", synced(true, "lock", 0), false, 2},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.state.on_sync_complete("a", synced(false));
    m.state.on_sync_complete("a", synced(false));
    m.advance(1h);
    m.state.on_sync_complete("a", c.outcome);
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    EXPECT_EQ(m.state.guardrail().failure_count("a"), c.failures_after) << c.label;
    if (!c.ran) {
      EXPECT_FALSE(m.state.request_sync("a")) << c.label;
      m.advance(30s);
    }
    EXPECT_TRUE(m.state.request_sync("a")) << c.label;  // no back-off left
    EXPECT_TRUE(m.state.post_sync().count("a")) << c.label;  // the check after the failures stays due
    EXPECT_TRUE(m.state.eval_queue().contains("a")) << c.label;
    m.spawn_syncs();
    m.state.on_sync_complete("a", synced(false));
    EXPECT_EQ(m.state.guardrail().failure_count("a"), c.failures_after + 1) << c.label;
    EXPECT_EQ(m.state.store_unstored_suspensions().size(), c.failures_after + 1 >= 3 ? 1u : 0u) << c.label;
  }
}

TEST(ServeState, FailuresInterleavedWithLockSkipsStillSuspendOnTheThird) {
  // Two servers taking turns at a sync that always fails: each one meets
  // the other's lock between its own failures.
  Machine m;
  m.state.register_assets({entry("a")});
  m.spawn_evaluations();
  for (int failure = 1; failure <= 3; ++failure) {
    for (const auto& outcome : {synced(true, "lock", 0), synced(false, "e" + std::to_string(failure))}) {
      m.advance(1h);
      m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
      ASSERT_EQ(m.spawn_syncs(), Names{"a"}) << failure;
      m.state.on_sync_complete("a", outcome);
      m.spawn_evaluations();
    }
    EXPECT_EQ(m.state.guardrail().failure_count("a"), static_cast<std::uint32_t>(failure));
  }
  const auto stored = m.state.store_unstored_suspensions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].reason, "3 consecutive sync failures");
  EXPECT_EQ(m.store->records.at("a").execution_id, "e3");
}

// Registers the asset and fails its sync three times: suspended, backed
// off, and its record written as the controller would (the first write).
void suspend_by_failures(Machine& m, const std::string& asset) {
  m.state.register_assets({entry(asset)});
  for (int i = 0; i < 3; ++i) m.state.on_sync_complete(asset, synced(false));
  m.state.store_unstored_suspensions();
}

// The same while the store takes no record: suspended in the server only,
// its record due again a while after the first write.
void suspend_by_failures_unstored(Machine& m, const std::string& asset) {
  m.store->fail_write = true;
  suspend_by_failures(m, asset);
  ASSERT_TRUE(m.store->records.empty());
}

// A suspension the store does not take holds in the server all the same:
// no sync, its record written again every few seconds and announced only
// once stored; one WARN while it cannot be.
TEST(ServeState, ASuspensionThatIsNotWrittenHoldsAndIsStoredAndAnnouncedLater) {
  struct Case {
    const char* label;
    std::function<void(Machine&)> suspend;  // fails the store's write first
  };
  const Case cases[] = {
      {"three failures",
       [](Machine& m) {
         for (int i = 0; i < 3; ++i) m.state.on_sync_complete("a", synced(false, "e" + std::to_string(i + 1)));
       }},
      {"a degrading sync",
       [](Machine& m) {
         m.state.on_evaluate_complete("a", evaluated("a", 1, 1));
         ASSERT_EQ(m.spawn_syncs(), Names{"a"});
         m.state.on_sync_complete("a", synced(true, "e3"));
         m.spawn_evaluations();
         m.state.on_evaluate_complete("a", evaluated("a", 0, 2));
       }},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.store->fail_write = true;
    tarv::log::Capture capture;
    c.suspend(m);
    EXPECT_EQ(m.state.guardrail().failure_count("a") == 3u, std::string(c.label) == "three failures") << c.label;
    // Its first write is due at once; it fails.
    ASSERT_EQ(m.state.next_due_instant(), m.now()) << c.label;
    EXPECT_TRUE(m.state.store_unstored_suspensions().empty()) << c.label;
    EXPECT_TRUE(m.store->records.empty()) << c.label;
    EXPECT_TRUE(capture.find(Level::Warn, "asset suspended").empty()) << c.label;
    EXPECT_EQ(capture.find(Level::Warn, "failed to write suspended flag").size(), 1u) << c.label;
    // Held whatever the back-off and the evaluations say, and written
    // again every few seconds while the store refuses.
    ASSERT_EQ(m.state.next_due_instant(), m.now() + sv::kSuspensionRetry) << c.label;
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    for (int i = 0; i < 3; ++i) {
      m.advance(sv::kSuspensionRetry);
      ASSERT_TRUE(m.state.suspension_write_due()) << c.label;
      EXPECT_TRUE(m.state.store_unstored_suspensions().empty()) << c.label;
      EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    }
    m.advance(std::chrono::hours(1));
    m.spawn_evaluations();
    m.state.on_evaluate_complete("a", evaluated("a", 0, 2));
    EXPECT_FALSE(m.state.request_sync("a")) << c.label;
    EXPECT_TRUE(m.state.sync_queue().empty()) << c.label;
    EXPECT_EQ(capture.find(Level::Warn, "failed to write suspended flag").size(), 1u) << c.label;

    m.store->fail_write = false;
    auto stored = m.state.store_unstored_suspensions();
    ASSERT_EQ(stored.size(), 1u) << c.label;
    EXPECT_EQ(stored[0].asset, "a");
    const auto& record = m.store->records.at("a");
    EXPECT_EQ(stored[0].reason, record.reason);
    EXPECT_EQ(record.execution_id, std::string(c.label) == "three failures" ? std::optional<std::string>("e3")
                                                                            : std::nullopt)
        << c.label;
    EXPECT_EQ(capture.find(Level::Warn, "asset suspended").size(), 1u) << c.label;
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    EXPECT_TRUE(m.state.store_unstored_suspensions().empty()) << c.label;
  }
}

TEST(ServeState, AReadyEvaluationLiftsASuspensionNotStoredYet) {
  Machine m;
  suspend_by_failures_unstored(m, "a");
  tarv::log::Capture capture;
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_EQ(capture.find(Level::Info, "asset is Ready, auto-unsuspending").size(), 1u);
  EXPECT_FALSE(m.state.next_due_instant());
  m.store->fail_write = false;
  m.advance(sv::kSuspensionRetry);
  EXPECT_TRUE(m.state.store_unstored_suspensions().empty());
  EXPECT_TRUE(m.store->records.empty());
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));  // a later drift is synced at once
  EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"});
}

TEST(ServeState, AHaltMadeWhileASuspensionWaitsToBeStoredIsNotWrittenOver) {
  Machine m;
  suspend_by_failures_unstored(m, "a");
  m.store->fail_write = false;
  m.store->suspend("a");
  tarv::log::Capture capture;
  m.advance(sv::kSuspensionRetry);
  EXPECT_TRUE(m.state.store_unstored_suspensions().empty());
  EXPECT_EQ(m.store->records.at("a").reason, "halted");
  EXPECT_EQ(capture.find(Level::Info, "asset suspended meanwhile, suspended flag not written").size(), 1u);
  EXPECT_FALSE(m.state.suspension_write_due());
  EXPECT_FALSE(m.state.next_due_instant());
}

// A halt issued while the asset's third failing sync ran is the record
// that stays: the server's suspension does not replace it, so a later
// Ready evaluation cannot lift it as the server's own.
TEST(ServeState, AHaltMadeWhileTheFailingSyncRanIsNotWrittenOver) {
  Machine m;
  m.state.register_assets({entry("a")});
  m.state.on_sync_complete("a", synced(false));
  m.state.on_sync_complete("a", synced(false));
  m.store->suspend("a");
  tarv::log::Capture capture;
  m.state.on_sync_complete("a", synced(false));
  EXPECT_TRUE(m.state.store_unstored_suspensions().empty());
  EXPECT_EQ(m.store->records.at("a").reason, "halted");
  EXPECT_EQ(capture.find(Level::Info, "asset suspended meanwhile, suspended flag not written").size(), 1u);
  EXPECT_TRUE(capture.find(Level::Warn, "asset suspended").empty());
  EXPECT_FALSE(m.state.suspension_write_due());
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_EQ(m.store->records.at("a").reason, "halted");
}

using LostAnswer = tarv::test::MemorySuspendedStore::LostAnswer;

// A create whose request was stored though its answer was lost: the
// record a create-only write then finds is the server's own, announced as
// stored, once. Another record there, even one of the same reason, is not.
TEST(ServeState, ASuspensionStoredThoughItsAnswerWasLostIsAnnouncedOnce) {
  struct Case {
    const char* label;
    LostAnswer lost;
    std::optional<sv::SuspendedInfo> there;  // a record stored before the suspension
    std::size_t announced_at_once;
    std::size_t announced_later;
  };
  const sv::SuspendedInfo others{"a", "3 consecutive sync failures", "2026-01-01T00:00:00Z", "e-other"};
  const Case cases[] = {
      {"the answer timed out: the next write finds the record", LostAnswer::Error, std::nullopt, 0, 1},
      {"the request was sent again: the first write finds the record", LostAnswer::Resent, std::nullopt, 1, 0},
      {"another server's suspension of the same reason", LostAnswer::None, others, 0, 0},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.state.on_sync_complete("a", synced(false, "e1"));
    m.state.on_sync_complete("a", synced(false, "e2"));
    if (c.there) m.store->records.emplace("a", *c.there);
    m.store->lose_next_create = c.lost;
    tarv::log::Capture capture;
    m.state.on_sync_complete("a", synced(false, "e3"));
    EXPECT_EQ(m.state.store_unstored_suspensions().size(), c.announced_at_once) << c.label;
    m.advance(sv::kSuspensionRetry);
    const auto later = m.state.store_unstored_suspensions();
    EXPECT_EQ(later.size(), c.announced_later) << c.label;
    for (const auto& e : later) EXPECT_EQ(e, (sv::SuspendedEvent{"a", "3 consecutive sync failures"})) << c.label;
    const bool ours = c.announced_at_once + c.announced_later == 1;
    EXPECT_EQ(capture.find(Level::Warn, "asset suspended").size(), ours ? 1u : 0u) << c.label;
    EXPECT_EQ(capture.find(Level::Info, "asset suspended meanwhile, suspended flag not written").size(),
              ours ? 0u : 1u)
        << c.label;
    EXPECT_EQ(m.store->records.at("a").execution_id, ours ? "e3" : "e-other") << c.label;
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    EXPECT_FALSE(m.state.next_due_instant()) << c.label;
    EXPECT_FALSE(m.state.request_sync("a")) << c.label;
  }
}

// However long a failing write takes, the next one is a while after its
// end: a write that takes longer than that pause is not due again at once
// (the controller's timer step would write again instead of evaluating).
TEST(ServeState, AWriteThatFailsSlowlyIsTriedAgainAWhileAfterItsEnd) {
  Machine m;
  suspend_by_failures_unstored(m, "a");
  m.store->on_create = [&m] { m.advance(sv::kSuspensionRetry + 1s); };
  for (int i = 0; i < 3; ++i) {
    m.advance(sv::kSuspensionRetry);
    ASSERT_TRUE(m.state.suspension_write_due()) << i;
    EXPECT_TRUE(m.state.store_unstored_suspensions().empty()) << i;
    EXPECT_FALSE(m.state.suspension_write_due()) << i;
    EXPECT_EQ(m.state.next_due_instant(), m.now() + sv::kSuspensionRetry) << i;
  }
  m.store->fail_write = false;
  m.advance(sv::kSuspensionRetry);
  EXPECT_EQ(m.state.store_unstored_suspensions().size(), 1u);
  EXPECT_FALSE(m.state.next_due_instant());
}

// The write runs while the controller goes on: nothing else is due or
// taken until it ends, the suspension holds meanwhile, and one that a
// Ready evaluation lifts meanwhile does not come back with the record
// that lands after the lift, whether that write is its first or a later
// one.
TEST(ServeState, ASuspensionLiftedWhileItsRecordIsWrittenLeavesNoRecord) {
  for (const bool first : {true, false}) {
    Machine m;
    if (first) {
      m.state.register_assets({entry("a")});
      for (int i = 0; i < 3; ++i) m.state.on_sync_complete("a", synced(false));
    } else {
      suspend_by_failures_unstored(m, "a");
      m.store->fail_write = false;
      m.advance(sv::kSuspensionRetry);
    }
    const auto records = m.state.take_due_suspensions();
    ASSERT_EQ(records.size(), 1u) << first;
    EXPECT_FALSE(m.state.suspension_write_due()) << first;
    EXPECT_FALSE(m.state.next_due_instant()) << first;
    EXPECT_TRUE(m.state.take_due_suspensions().empty()) << first;
    EXPECT_FALSE(m.state.request_sync("a")) << first;

    tarv::log::Capture capture;
    m.state.on_evaluate_complete("a", evaluated("a", 1));
    EXPECT_EQ(capture.find(Level::Info, "asset is Ready, auto-unsuspending").size(), 1u) << first;
    const auto written = sv::write_suspensions(*m.store, records);
    ASSERT_TRUE(m.store->records.count("a")) << first;
    EXPECT_TRUE(m.state.finish_suspension_writes(written).empty()) << first;
    EXPECT_TRUE(m.store->records.empty()) << first;
    EXPECT_TRUE(capture.find(Level::Warn, "asset suspended").empty()) << first;
    EXPECT_FALSE(m.state.next_due_instant()) << first;
    m.state.on_evaluate_complete("a", evaluated("a", 0, 1));  // a later drift is synced at once
    EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"}) << first;
  }
}

// A step that suspends an asset makes no write itself (a store that
// answers slowly would hold the controller's loop up): the suspension
// holds at once, and its record is due to be written at once, off the
// loop, and announced when stored.
TEST(ServeState, AStepThatSuspendsWritesNoRecordAndTheSuspensionHoldsAtOnce) {
  struct Case {
    const char* label;
    std::function<void(Machine&)> suspend;
    const char* reason;
  };
  const Case cases[] = {
      {"three failures",
       [](Machine& m) {
         for (int i = 0; i < 3; ++i) m.state.on_sync_complete("a", synced(false));
       },
       "3 consecutive sync failures"},
      {"a degrading sync",
       [](Machine& m) {
         m.state.on_evaluate_complete("a", evaluated("a", 1, 1));
         ASSERT_EQ(m.spawn_syncs(), Names{"a"});
         m.state.on_sync_complete("a", synced(true));
         m.spawn_evaluations();
         m.state.on_evaluate_complete("a", evaluated("a", 0, 2));
       },
       "degradation after sync: ready conditions 1 \u2192 0"},
      {"an abnormally ended third sync",
       [](Machine& m) {
         for (int i = 0; i < 3; ++i) {
           m.advance(1h);
           m.state.request_sync("a");
           ASSERT_EQ(m.spawn_syncs(), Names{"a"});
           m.state.release_sync("a");
         }
       },
       "3 consecutive sync failures"},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a", 60)});
    m.spawn_evaluations();
    int creates = 0;
    m.store->on_create = [&creates] { ++creates; };
    tarv::log::Capture capture;
    c.suspend(m);
    EXPECT_EQ(creates, 0) << c.label;
    EXPECT_TRUE(m.store->records.empty()) << c.label;
    EXPECT_TRUE(capture.find(Level::Warn, "asset suspended").empty()) << c.label;
    EXPECT_FALSE(m.state.request_sync("a")) << c.label;  // held all the same
    EXPECT_TRUE(m.state.suspension_write_due()) << c.label;
    EXPECT_LE(m.state.next_due_instant(), m.now()) << c.label;
    const auto stored = m.state.store_unstored_suspensions();
    EXPECT_EQ(creates, 1) << c.label;
    ASSERT_EQ(stored.size(), 1u) << c.label;
    EXPECT_EQ(stored[0], (sv::SuspendedEvent{"a", c.reason})) << c.label;
    EXPECT_EQ(m.store->records.at("a").reason, c.reason) << c.label;
    EXPECT_EQ(capture.find(Level::Warn, "asset suspended").size(), 1u) << c.label;
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
  }
}

// A suspension holds from the moment it is decided: a sync of the asset
// queued before (its upstream turned Ready while the check after its last
// sync ran) does not start while the record waits to be stored, and the
// sync tasks see the suspension until the store holds it.
TEST(ServeState, ASyncQueuedBeforeASuspensionWasDecidedDoesNotStart) {
  for (const bool store_fails : {false, true}) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.store->fail_write = store_fails;
    const auto pending = m.state.pending_suspensions();
    m.spawn_evaluations();
    m.state.on_evaluate_complete("a", evaluated("a", 1, 1));
    ASSERT_EQ(m.spawn_syncs(), Names{"a"});
    m.state.on_sync_complete("a", synced(true));
    ASSERT_EQ(m.spawn_evaluations(), Names{"a"});  // the check after the sync
    ASSERT_TRUE(m.state.request_sync("a"));        // an upstream turned Ready
    m.state.on_evaluate_complete("a", evaluated("a", 0, 2));
    EXPECT_TRUE(pending->holds("a")) << store_fails;
    EXPECT_TRUE(m.spawn_syncs().empty()) << store_fails;
    EXPECT_TRUE(m.state.sync_queue().empty()) << store_fails;
    EXPECT_TRUE(m.state.in_flight_syncs().empty()) << store_fails;
    // Stored: the store holds it from now on. Refused: it still holds here.
    EXPECT_EQ(m.state.store_unstored_suspensions().size(), store_fails ? 0u : 1u) << store_fails;
    EXPECT_EQ(pending->holds("a"), store_fails) << store_fails;
    EXPECT_EQ(m.store->records.count("a"), store_fails ? 0u : 1u) << store_fails;
    // Lifted by a Ready evaluation: the tasks see it gone.
    m.state.on_evaluate_complete("a", evaluated("a", 2));
    EXPECT_FALSE(pending->holds("a")) << store_fails;
  }
}

// Drives asset "a" to its third failed sync (execution id "e3"), started
// with one Ready condition: suspended, and the evaluation that follows is
// the check after that sync.
void fail_third_sync_after_one_ready(Machine& m) {
  m.state.register_assets({entry("a")});
  m.state.on_sync_complete("a", synced(false, "e1"));
  m.state.on_sync_complete("a", synced(false, "e2"));
  m.advance(1h);
  m.state.on_evaluate_complete("a", evaluated("a", 1, 1));
  ASSERT_EQ(m.spawn_syncs(), Names{"a"});
  m.state.on_sync_complete("a", synced(false, "e3"));
  ASSERT_EQ(m.spawn_evaluations(), Names{"a"});
}

// The check after that sync finds the asset worse (0 Ready of 2): a
// second suspension of an asset whose record is not stored yet.
void degrade(Machine& m) { m.state.on_evaluate_complete("a", evaluated("a", 0, 2)); }

// Every record the server stores is announced once, whatever is decided
// while it is written: a second suspension of the asset (its check after
// the failing sync finds it worse) leaves the record under way as the one
// stored, whether that write is answered, its answer lost, tried again or
// cut off by a stop.
TEST(ServeState, ASecondSuspensionDecidedWhileTheFirstRecordIsWrittenLeavesItAnnouncedOnce) {
  struct Case {
    const char* label;
    bool refused_first;  // the store refuses the first write: the write below is tried again
    std::function<std::vector<sv::SuspendedEvent>(Machine&)> run;
  };
  auto finish = [](Machine& m, const std::vector<sv::SuspendedInfo>& records) {
    return m.state.finish_suspension_writes(sv::write_suspensions(*m.store, records));
  };
  auto answered = [&](Machine& m) {
    const auto records = m.state.take_due_suspensions();
    degrade(m);
    return finish(m, records);
  };
  auto cut_off_after_storing = [&](Machine& m) {
    EXPECT_TRUE(m.store->create(m.state.take_due_suspensions().at(0)).value());
    degrade(m);
    return finish(m, m.state.take_new_suspensions());
  };
  const Case cases[] = {
      {"the write is answered", false, answered},
      {"its answer is lost, the record found by the next write", false,
       [&](Machine& m) {
         m.store->lose_next_create = LostAnswer::Error;
         auto events = answered(m);
         m.advance(sv::kSuspensionRetry);
         for (auto& e : m.state.store_unstored_suspensions()) events.push_back(e);
         return events;
       }},
      {"a write tried again", true, answered},
      {"the stop cuts the write off after it stored the record", false, cut_off_after_storing},
      {"the stop cuts a write tried again off after it stored the record", true, cut_off_after_storing},
  };
  for (const auto& c : cases) {
    Machine m;
    fail_third_sync_after_one_ready(m);
    tarv::log::Capture capture;
    if (c.refused_first) {
      m.store->fail_write = true;
      EXPECT_TRUE(m.state.store_unstored_suspensions().empty()) << c.label;
      m.store->fail_write = false;
      m.advance(sv::kSuspensionRetry);
    }
    auto events = c.run(m);
    m.advance(sv::kSuspensionRetry);
    for (auto& e : m.state.store_unstored_suspensions()) events.push_back(e);
    EXPECT_EQ(events, (std::vector<sv::SuspendedEvent>{{"a", "3 consecutive sync failures"}})) << c.label;
    EXPECT_EQ(capture.find(Level::Warn, "asset suspended").size(), 1u) << c.label;
    EXPECT_TRUE(capture.find(Level::Info, "asset suspended meanwhile, suspended flag not written").empty()) << c.label;
    ASSERT_TRUE(m.store->records.count("a")) << c.label;
    EXPECT_EQ(m.store->records.at("a").execution_id, "e3") << c.label;
    EXPECT_FALSE(m.state.suspension_write_due()) << c.label;
    EXPECT_FALSE(m.state.next_due_instant()) << c.label;
    EXPECT_FALSE(m.state.pending_suspensions()->holds("a")) << c.label;
  }
}

// Anything at the record's path that is no record the server could read
// (as every reader counts it: a suspension) holds the asset: the server
// writes nothing over it, says so once at INFO and does not try again.
TEST(ServeState, WhatIsNoReadableRecordAtTheRecordPathHoldsTheAssetAndIsNotWrittenAgain) {
  namespace fs = std::filesystem;
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"a directory", [](const fs::path& p) { fs::create_directories(p / "inside"); }},
      {"bytes that are not UTF-8", [](const fs::path& p) { tarv::test::write_file(p, "{\"asset_name\": \"\xff\xfe\"}"); }},
      {"a file too large for a record",
       [](const fs::path& p) {
         tarv::test::write_file(p, "{");
         fs::resize_file(p, std::uintmax_t{1} << 30);
       }},
      {"text that is no record", [](const fs::path& p) { tarv::test::write_file(p, "[1, 2]"); }},
  };
  for (const auto& c : cases) {
    tarv::test::TempDir tmp;
    auto store = std::make_shared<tarv::storage::LocalSuspendedStore>(tmp / "suspended");
    auto clock = std::make_shared<sv::ManualClock>();
    sv::ServeState state({}, store, clock);
    state.register_assets({entry("a")});
    state.on_sync_complete("a", synced(false));
    state.on_sync_complete("a", synced(false));
    fs::create_directories(tmp / "suspended");
    c.make(tmp / "suspended" / "a.json");  // while the third sync ran
    tarv::log::Capture capture;
    state.on_sync_complete("a", synced(false));
    EXPECT_TRUE(state.store_unstored_suspensions().empty()) << c.label;
    EXPECT_EQ(capture.find(Level::Info, "asset suspended meanwhile, suspended flag not written").size(), 1u)
        << c.label;
    EXPECT_TRUE(capture.find(Level::Warn, "failed to write suspended flag").empty()) << c.label;
    EXPECT_TRUE(capture.find(Level::Warn, "asset suspended").empty()) << c.label;
    EXPECT_FALSE(state.suspension_write_due()) << c.label;
    EXPECT_FALSE(state.next_due_instant()) << c.label;
    clock->advance(std::chrono::hours(1));
    EXPECT_FALSE(state.request_sync("a")) << c.label;  // held by what is there
    EXPECT_TRUE(fs::exists(tmp / "suspended" / "a.json")) << c.label;
  }
}

// At a controller's end its write under way is stopped and never seen:
// the last write takes only the suspensions no write has taken (those
// decided while the running syncs were waited for), also while that
// write counts as under way, and leaves out those the store refused.
TEST(ServeState, TheLastWriteTakesEverySuspensionNoWriteFailedToStoreTheOneCutOffIncluded) {
  Machine m;
  suspend_by_failures_unstored(m, "refused");  // tried and refused once
  m.store->fail_write = false;
  m.state.register_assets({entry("cut"), entry("new")});
  for (int i = 0; i < 3; ++i) m.state.on_sync_complete("cut", synced(false));
  ASSERT_EQ(m.state.take_due_suspensions().size(), 1u);  // "cut": its write is stopped, unseen
  for (int i = 0; i < 3; ++i) m.state.on_sync_complete("new", synced(false));
  EXPECT_TRUE(m.state.take_due_suspensions().empty());
  auto last = m.state.take_new_suspensions();
  ASSERT_EQ(last.size(), 2u);
  std::sort(last.begin(), last.end(), [](const auto& a, const auto& b) { return a.asset_name < b.asset_name; });
  EXPECT_EQ(last[0].asset_name, "cut");
  EXPECT_EQ(last[1].asset_name, "new");
  // The cut-off write stored its record after all: found as the server's own.
  ASSERT_TRUE(m.store->create(last[0]).value());
  auto stored = m.state.finish_suspension_writes(sv::write_suspensions(*m.store, last));
  std::sort(stored.begin(), stored.end(), [](const auto& a, const auto& b) { return a.asset < b.asset; });
  EXPECT_EQ(stored, (std::vector<sv::SuspendedEvent>{{"cut", "3 consecutive sync failures"},
                                                      {"new", "3 consecutive sync failures"}}));
  EXPECT_EQ(m.store->records.count("refused"), 0u);
  EXPECT_EQ(m.store->records.size(), 2u);
}

// ---- auto-unsuspension ----

TEST(ServeState, AReadySuspendedAssetIsUnsuspendedAndItsGuardrailCleared) {
  Machine m;
  suspend_by_failures(m, "a");
  ASSERT_TRUE(m.store->records.count("a"));
  tarv::log::Capture capture;
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_FALSE(m.store->records.count("a"));
  auto unsuspended = capture.find(Level::Info, "asset is Ready, auto-unsuspending");
  ASSERT_EQ(unsuspended.size(), 1u);
  EXPECT_EQ(field(unsuspended[0], "asset"), "a");
  EXPECT_EQ(m.state.guardrail().failure_count("a"), 0u);
  m.state.on_evaluate_complete("a", evaluated("a", 0, 1));  // a later drift is synced at once
  EXPECT_EQ(queue(m.state.sync_queue()), Names{"a"});
}

TEST(ServeState, AFailedRemovalLeavesTheAssetSuspendedAndItsGuardrailAsItWas) {
  Machine m;
  suspend_by_failures(m, "a");
  m.store->fail_remove = true;
  tarv::log::Capture capture;
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_TRUE(m.store->records.count("a"));
  auto warned = capture.find(Level::Warn, "failed to remove suspended flag");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "error"), "I/O error: store refused");
  EXPECT_EQ(m.state.guardrail().failure_count("a"), 3u);
  EXPECT_TRUE(m.state.guardrail().is_backoff_active("a", m.now()));

  m.store->fail_remove = false;
  m.store->fail_exists = true;  // an exists error: nothing removed, nothing logged
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_TRUE(m.store->records.count("a"));
  EXPECT_EQ(capture.find(Level::Info, "asset is Ready, auto-unsuspending").size(), 0u);
}

struct LiftCase {
  const char* reason;  // of the record found
  bool lifted;
};

TEST(ServeState, AReadyEvaluationLiftsOnlyTheServersOwnSuspensions) {
  const LiftCase cases[] = {
      {"3 consecutive sync failures", true},
      {"12 consecutive sync failures", true},
      {"degradation after sync: ready conditions 2 \u2192 1", true},
      {"manual halt", false},
      {"maintenance until Monday", false},
      {"", false},
      {" consecutive sync failures", false},
      {"3 consecutive sync failures, then halted", false},
      {"halted: 3 consecutive sync failures", false},
      {"degradation after sync: ready conditions 2 \u2192 ", false},
  };
  for (const auto& c : cases) {
    Machine m;
    m.state.register_assets({entry("a")});
    m.store->records["a"] = sv::SuspendedInfo{"a", c.reason, "t", std::nullopt};
    for (int i = 0; i < 3; ++i) m.state.on_evaluate_complete("a", evaluated("a", 1));
    EXPECT_EQ(m.store->records.count("a") == 0, c.lifted) << c.reason;
    // A drift of a halted asset is left alone.
    m.state.on_evaluate_complete("a", evaluated("a", 0, 1));
    EXPECT_EQ(m.state.sync_queue().empty(), !c.lifted) << c.reason;
  }
}

TEST(ServeState, AHaltThatDoesNotReadIsNotLifted) {
  Machine m;
  m.state.register_assets({entry("a")});
  m.store->suspend("a");
  m.store->fail_read = true;
  m.state.on_evaluate_complete("a", evaluated("a", 1));
  EXPECT_TRUE(m.store->records.count("a"));
}

// A store that, right after a read, has a halt written over the record
// read through a store of its own on the same place: the moment between
// auto-unsuspension's read and its removal.
class HaltAfterRead : public tarv::storage::SuspendedStore {
 public:
  HaltAfterRead(std::shared_ptr<tarv::storage::SuspendedStore> inner, std::shared_ptr<tarv::storage::SuspendedStore> other)
      : inner_(std::move(inner)), other_(std::move(other)) {}
  bool armed = false;

  std::string debug_text() const override { return inner_->debug_text(); }
  tarv::storage::Result<void> write(const sv::SuspendedInfo& info) override { return inner_->write(info); }
  tarv::storage::Result<bool> create(const sv::SuspendedInfo& info) override { return inner_->create(info); }
  tarv::storage::Result<std::optional<sv::SuspendedInfo>> read(const std::string& asset) const override {
    auto record = inner_->read(asset);
    if (armed) {
      EXPECT_TRUE(other_->write(sv::SuspendedInfo{asset, "manual halt", "2024-05-01T00:00:00+00:00", {}}));
    }
    return record;
  }
  tarv::storage::Result<void> remove(const std::string& asset) override { return inner_->remove(asset); }
  tarv::storage::Result<bool> remove_if_unchanged(const std::string& asset, const sv::SuspendedInfo& seen) override {
    return inner_->remove_if_unchanged(asset, seen);
  }
  tarv::storage::Result<bool> exists(const std::string& asset) const override { return inner_->exists(asset); }
  tarv::storage::Result<std::vector<std::string>> names() const override { return inner_->names(); }

 private:
  std::shared_ptr<tarv::storage::SuspendedStore> inner_;
  std::shared_ptr<tarv::storage::SuspendedStore> other_;
};

TEST(ServeState, AHaltWrittenBetweenAutoUnsuspensionsReadAndItsRemovalStays) {
  tarv::test::TempDir tmp;
  auto local = [&] { return std::make_shared<tarv::storage::LocalSuspendedStore>(tmp / "suspended"); };
  auto memory = std::make_shared<tarv::test::MemorySuspendedStore>();
  struct Case {
    const char* label;
    std::shared_ptr<tarv::storage::SuspendedStore> store;
    std::shared_ptr<tarv::storage::SuspendedStore> other;  // where the halt is written from
  };
  const Case cases[] = {{"local directory", local(), local()}, {"memory", memory, memory}};
  for (const auto& c : cases) {
    auto store = std::make_shared<HaltAfterRead>(c.store, c.other);
    auto clock = std::make_shared<sv::ManualClock>();
    sv::ServeState state({}, store, clock);
    state.register_assets({entry("a")});
    for (int i = 0; i < 3; ++i) state.on_sync_complete("a", synced(false));
    state.store_unstored_suspensions();
    ASSERT_EQ((*c.store->read("a"))->reason, "3 consecutive sync failures") << c.label;
    store->armed = true;
    tarv::log::Capture capture;
    state.on_evaluate_complete("a", evaluated("a", 1));
    store->armed = false;
    auto record = c.store->read("a");
    ASSERT_TRUE(record && *record) << c.label;
    EXPECT_EQ((*record)->reason, "manual halt") << c.label;
    EXPECT_TRUE(capture.find(Level::Info, "asset is Ready, auto-unsuspending").empty()) << c.label;
    EXPECT_EQ(capture.find(Level::Info, "suspension changed since it was read, left in place").size(), 1u) << c.label;
    // The halt holds.
    state.on_evaluate_complete("a", evaluated("a", 0, 1));
    EXPECT_TRUE(state.sync_queue().empty()) << c.label;
  }
}

TEST(ServeState, ASuspensionIsLoggedAsAWarningWithItsReason) {
  Machine m;
  tarv::log::Capture capture;
  suspend_by_failures(m, "a");
  m.state.register_assets({entry("b")});
  m.state.on_evaluate_complete("b", evaluated("b", 1, 1));
  ASSERT_EQ(m.spawn_syncs(), Names{"b"});
  m.state.on_sync_complete("b", synced(true));
  m.spawn_evaluations();
  m.state.on_evaluate_complete("b", evaluated("b", 0, 2));
  EXPECT_EQ(capture.find(Level::Warn, "asset suspended").size(), 1u);  // b's only once stored
  m.state.store_unstored_suspensions();
  auto warned = capture.find(Level::Warn, "asset suspended");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_EQ(field(warned[0], "asset"), "a");
  EXPECT_EQ(field(warned[0], "reason"), "3 consecutive sync failures");
  EXPECT_EQ(field(warned[1], "asset"), "b");
  EXPECT_EQ(field(warned[1], "reason"), "degradation after sync: ready conditions 1 \u2192 0");
}

// ---- tasks that end abnormally ----

TEST(ServeState, ReleasingAnAbnormallyEndedEvaluationLetsTheTimerEvaluateAgain) {
  Machine m;
  m.state.register_assets({entry("a", 60)});
  m.state.on_evaluate_complete("a", evaluated("a", 2));
  m.state.on_sync_complete("a", synced(true));  // a check after sync is pending
  EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
  m.advance(10s);
  tarv::log::Capture capture;
  EXPECT_TRUE(m.state.release_evaluation("a"));
  EXPECT_TRUE(m.state.in_flight_evaluations().empty());
  EXPECT_EQ(m.state.scheduler().next_due("a"), m.now() + 60s);
  EXPECT_TRUE(m.state.readiness().at("a"));   // unchanged
  EXPECT_TRUE(m.state.post_sync().count("a"));  // the next evaluation still is the check
  EXPECT_EQ(m.state.ready_counts().at("a"), 2u);
  auto warned = capture.find(Level::Warn, "evaluation task ended abnormally");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "asset"), "a");

  EXPECT_FALSE(m.state.release_evaluation("a"));  // not evaluating: ignored
  m.advance(60s);
  m.state.enqueue_due();
  EXPECT_EQ(m.spawn_evaluations(), Names{"a"});
}

TEST(ServeState, ReleasingAnAbnormallyEndedSyncCountsAsAFailedSync) {
  Machine m;
  m.state.register_assets({entry("a")});
  EXPECT_FALSE(m.state.release_sync("a"));  // not syncing: nothing changes
  EXPECT_EQ(m.state.guardrail().failure_count("a"), 0u);
  EXPECT_TRUE(m.state.eval_queue().contains("a"));
  m.spawn_evaluations();

  tarv::log::Capture capture;
  for (int i = 0; i < 3; ++i) {
    m.advance(1h);
    ASSERT_TRUE(m.state.request_sync("a"));
    ASSERT_EQ(m.spawn_syncs(), Names{"a"});
    EXPECT_TRUE(m.state.release_sync("a"));
    EXPECT_TRUE(m.state.in_flight_syncs().empty());
    EXPECT_TRUE(m.state.eval_queue().contains("a"));
    EXPECT_TRUE(m.state.post_sync().count("a"));
    EXPECT_EQ(m.state.suspension_write_due(), i == 2) << i;
  }
  const auto stored = m.state.store_unstored_suspensions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].reason, "3 consecutive sync failures");
  EXPECT_FALSE(m.store->records.at("a").execution_id);
  EXPECT_EQ(capture.find(Level::Error, "sync task ended abnormally").size(), 3u);
}

}  // namespace

}  // namespace serve_state_test
