#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/serve/clock.hpp"
#include "runtime/serve/guardrail.hpp"
#include "runtime/serve/running_ids.hpp"
#include "runtime/serve/scheduler.hpp"
#include "runtime/serve/work_queue.hpp"

namespace serve_queues_test {

namespace sv = tarv::serve;
using namespace std::chrono_literals;

namespace {

const sv::Instant kStart = sv::ManualClock().now();

std::deque<std::string> items(const sv::WorkQueue& q) {
  auto names = q.items();
  return std::deque<std::string>(names.begin(), names.end());
}

// ---- work queue ----

TEST(WorkQueue, RefusesANameAlreadyQueuedAndQueuesItAgainAfterDequeue) {
  sv::WorkQueue q;
  EXPECT_FALSE(q.dequeue());
  EXPECT_TRUE(q.enqueue("a"));
  EXPECT_TRUE(q.enqueue("b"));
  EXPECT_FALSE(q.enqueue("a"));
  EXPECT_EQ(items(q), (std::deque<std::string>{"a", "b"}));
  EXPECT_EQ(q.dequeue(), "a");
  EXPECT_FALSE(q.contains("a"));
  EXPECT_TRUE(q.enqueue("a"));
  EXPECT_EQ(items(q), (std::deque<std::string>{"b", "a"}));
  EXPECT_EQ(q.dequeue(), "b");
  EXPECT_EQ(q.dequeue(), "a");
  EXPECT_FALSE(q.dequeue());
  EXPECT_TRUE(q.empty());
}

// Names queued with the owner's number come back with it, are refused a
// second time by number, and mix in order with names queued without one.
TEST(WorkQueue, NumberedNamesKeepTheirNumberAndOrder) {
  sv::WorkQueue q;
  EXPECT_TRUE(q.enqueue("a", 5));
  EXPECT_TRUE(q.enqueue("b"));
  EXPECT_FALSE(q.enqueue("a", 5));
  EXPECT_TRUE(q.enqueue("c", 0));
  EXPECT_TRUE(q.contains("a"));
  EXPECT_TRUE(q.contains("c"));
  EXPECT_FALSE(q.contains("d"));
  EXPECT_EQ(items(q), (std::deque<std::string>{"a", "b", "c"}));
  auto first = q.dequeue_tagged();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name, "a");
  EXPECT_EQ(first->tag, 5u);
  EXPECT_FALSE(q.contains("a"));
  EXPECT_TRUE(q.enqueue("a", 5));  // queued again once taken
  EXPECT_EQ(q.dequeue_tagged()->tag, sv::WorkQueue::kNoTag);
  EXPECT_EQ(q.dequeue(), "c");
  EXPECT_EQ(q.dequeue_tagged()->name, "a");
  EXPECT_TRUE(q.empty());
  EXPECT_FALSE(q.dequeue_tagged());
}

// ---- scheduler ----

TEST(SchedulerState, RegisterAndRescheduleCountFromNow) {
  sv::SchedulerState s;
  EXPECT_FALSE(s.earliest());
  s.reschedule("never", kStart);
  EXPECT_FALSE(s.next_due("never"));
  EXPECT_EQ(s.size(), 0u);

  s.register_asset("a", 60s, kStart);
  EXPECT_EQ(s.next_due("a"), kStart + 60s);
  s.register_asset("a", 10s, kStart + 5s);  // the second registration wins
  EXPECT_EQ(s.interval("a"), sv::Span(10s));
  EXPECT_EQ(s.next_due("a"), kStart + 15s);
  ASSERT_TRUE(s.earliest());
  EXPECT_EQ(*s.earliest()->asset, "a");
  EXPECT_EQ(s.earliest()->at, kStart + 15s);

  s.reschedule("a", kStart + 20s);
  EXPECT_EQ(s.next_due("a"), kStart + 30s);
  EXPECT_EQ(s.size(), 1u);
}

TEST(SchedulerState, EarliestFollowsReschedulesAndSkipsStaleEntries) {
  sv::SchedulerState s;
  s.register_asset("a", 10s, kStart);
  s.register_asset("b", 20s, kStart);
  s.register_asset("c", 30s, kStart);
  EXPECT_EQ(*s.earliest()->asset, "a");
  s.reschedule("a", kStart + 15s);  // a: 25s, b: 20s
  EXPECT_EQ(*s.earliest()->asset, "b");
  EXPECT_EQ(s.earliest()->at, kStart + 20s);
  s.reschedule("b", kStart + 15s);  // b: 35s
  EXPECT_EQ(*s.earliest()->asset, "a");
  s.reschedule("a", kStart + 25s);  // a: 35s, c: 30s
  EXPECT_EQ(*s.earliest()->asset, "c");
}

TEST(SchedulerState, TimersNumberedByTheirOwnerLeaveGapsUnused) {
  sv::SchedulerState s;
  s.register_asset("x", 30s, kStart, 7);
  s.register_asset("y", 20s, kStart, 2);
  EXPECT_EQ(s.size(), 2u);
  ASSERT_TRUE(s.earliest_timer());
  EXPECT_EQ(s.earliest_timer()->index, 2u);
  EXPECT_EQ(*s.earliest()->asset, "y");
  s.reschedule(2u, kStart + 15s);  // y: 35s, x: 30s
  EXPECT_EQ(s.earliest_timer()->index, 7u);
  EXPECT_EQ(s.earliest_timer()->at, kStart + 30s);
  s.register_asset("x", 5s, kStart + 1s, 7);  // registered again under its number
  EXPECT_EQ(s.next_due("x"), kStart + 6s);
  EXPECT_EQ(s.timers().at("x").index, 7u);
}

TEST(SchedulerState, HugeIntervalsStayInTheFarFuture) {
  sv::SchedulerState s;
  s.register_asset("slow", sv::Span::max(), kStart);
  s.register_asset("fast", 1s, kStart);
  EXPECT_EQ(s.next_due("slow"), sv::Instant::max());
  EXPECT_EQ(*s.earliest()->asset, "fast");
}

// The heap agrees with a scan of every timer over many random moves,
// including the rebuilds that drop stale entries.
TEST(SchedulerState, EarliestMatchesAFullScan) {
  sv::SchedulerState s;
  std::mt19937 rng(7);
  sv::Instant now = kStart;
  for (int i = 0; i < 50; ++i) s.register_asset("a" + std::to_string(i), std::chrono::seconds(1 + rng() % 100), now);
  for (int step = 0; step < 5000; ++step) {
    now += std::chrono::milliseconds(rng() % 2000);
    const std::string name = "a" + std::to_string(rng() % 60);  // some never registered
    if (rng() % 10 == 0) {
      s.register_asset(name, std::chrono::seconds(1 + rng() % 100), now);
    } else {
      s.reschedule(name, now);
    }
    sv::Instant best = sv::Instant::max();
    for (const auto& [n, t] : s.timers()) best = std::min(best, t.next_due);
    ASSERT_TRUE(s.earliest());
    ASSERT_EQ(s.earliest()->at, best) << "step " << step;
    ASSERT_EQ(s.next_due(*s.earliest()->asset), best);
  }
}

// The same with many timers, as a controller drives them (the earliest
// one taken at its due time, others moved by completions), over intervals
// from a millisecond to centuries: the split between the heap and the
// timers due later moves many times, and the earliest is always right.
TEST(SchedulerState, EarliestMatchesAFullScanWhileTheHorizonMoves) {
  struct Case {
    const char* label;
    int timers;
    std::int64_t shortest_ms, longest_ms;
  };
  const Case cases[] = {
      {"similar intervals", 2000, 60'000, 3'600'000},
      {"short and long", 1000, 1, 86'400'000},
      {"equal intervals", 500, 1000, 1000},
  };
  for (const auto& c : cases) {
    sv::SchedulerState s;
    std::mt19937_64 rng(11);
    sv::Instant now = kStart;
    auto interval = [&] {
      return sv::Span(std::chrono::milliseconds(c.shortest_ms + static_cast<std::int64_t>(
                                                                    rng() % static_cast<std::uint64_t>(
                                                                                c.longest_ms - c.shortest_ms + 1))));
    };
    for (int i = 0; i < c.timers; ++i) s.register_asset("a" + std::to_string(i), interval(), now);
    s.register_asset("forever", sv::Span::max(), now);
    for (int step = 0; step < 20000; ++step) {
      const auto due = s.earliest();
      ASSERT_TRUE(due);
      if (rng() % 2 == 0) {
        now = std::max(now, due->at);
        s.reschedule(*due->asset, now);
      } else {
        now += std::chrono::milliseconds(rng() % 50);
        const std::string name = "a" + std::to_string(rng() % static_cast<std::uint64_t>(c.timers));
        if (rng() % 50 == 0) {
          s.register_asset(name, interval(), now);
        } else {
          s.reschedule(name, now);
        }
      }
      if (step % 7 != 0) continue;  // a full scan is O(n): check every so often
      sv::Instant best = sv::Instant::max();
      for (const auto& [n, t] : s.timers()) best = std::min(best, t.next_due);
      ASSERT_EQ(s.earliest()->at, best) << c.label << ", step " << step;
      ASSERT_EQ(s.next_due(*s.earliest()->asset), best) << c.label;
    }
    EXPECT_EQ(s.next_due("forever"), sv::Instant::max()) << c.label;
    EXPECT_EQ(s.size(), static_cast<std::size_t>(c.timers) + 1) << c.label;
  }
}

// One timer moved far more often than its entries count their
// generations, always staying in the heap below the earliest one (a timer
// due at the largest instant puts every timer in the heap), so that each
// move leaves a stale entry behind; with more live entries than a
// generation count holds, no clean-up of stale entries comes first. The
// earliest is right across every wrap.
TEST(SchedulerState, ATimerMovedPastItsGenerationCountStaysRight) {
  sv::SchedulerState s;
  sv::Instant now = kStart;
  s.register_asset("forever", sv::Span::max(), now);
  s.register_asset("first", 10s, now);
  for (int i = 0; i < 70'000; ++i) s.register_asset("a" + std::to_string(i), std::chrono::seconds(1000) + std::chrono::milliseconds(i), now);
  s.register_asset("busy", 50s, now);
  for (int step = 0; step < 140'000; ++step) {
    now += 1ms;
    s.reschedule("busy", now);
    if (step % 997 == 0) {
      sv::Instant best = sv::Instant::max();
      for (const auto& [n, t] : s.timers()) best = std::min(best, t.next_due);
      ASSERT_EQ(s.earliest()->at, best) << "step " << step;
      ASSERT_EQ(*s.earliest()->asset, "first") << "step " << step;
    }
  }
  s.reschedule("first", now + 1000s);
  EXPECT_EQ(*s.earliest()->asset, "busy");
  EXPECT_EQ(s.earliest()->at, now + 50s);
  s.reschedule("busy", now + 1000s);
  EXPECT_EQ(*s.earliest()->asset, "a0");
}

// ---- running tasks ----

// Random starts and ends against a map, with hashes from a narrow range so
// that runs of cells collide, wrap round the table's end and close up on
// removal.
TEST(RunningIds, FindsEveryRunningIdThroughCollisionsAndRemovals) {
  std::vector<std::string> names;
  for (int i = 0; i < 200; ++i) names.push_back("asset_" + std::to_string(i));
  auto name_of = [&](sv::RunningIds::Id id) -> const std::string& { return names[id]; };
  for (const std::size_t spread : {std::size_t{1}, std::size_t{5}, std::size_t{40}}) {
    std::mt19937 rng(3);
    // Hashes near the top of the range put the runs at the table's end.
    auto hash_of = [&](sv::RunningIds::Id id) { return SIZE_MAX - 3 - id % spread; };
    sv::RunningIds table;
    std::map<sv::RunningIds::Id, bool> running;
    for (int step = 0; step < 20'000; ++step) {
      const auto id = static_cast<sv::RunningIds::Id>(rng() % names.size());
      auto at = table.find(hash_of(id), names[id], name_of);
      ASSERT_EQ(at.has_value(), running.contains(id)) << "spread " << spread << ", step " << step;
      if (at) {
        ASSERT_EQ(table.id_at(*at), id);
        table.erase_at(*at);
        running.erase(id);
      } else if (running.size() < 60) {
        table.insert(hash_of(id), id);
        running[id] = true;
      }
      ASSERT_EQ(table.size(), running.size());
    }
    std::map<sv::RunningIds::Id, bool> listed;
    table.for_each([&](sv::RunningIds::Id id) { listed[id] = true; });
    EXPECT_EQ(listed, running) << "spread " << spread;
  }
}

// ---- guardrail ----

struct BackoffCase {
  std::uint32_t failures;
  std::int64_t seconds;
};

TEST(GuardrailState, BackoffDoublesFromThirtySecondsUpToHalfAnHour) {
  const BackoffCase cases[] = {{1, 30},  {2, 60},  {3, 120},  {4, 240},   {5, 480},
                               {6, 960}, {7, 1800}, {8, 1800}, {100, 1800}, {UINT32_MAX, 1800}};
  for (const auto& c : cases)
    EXPECT_EQ(sv::GuardrailState::backoff_for(c.failures), std::chrono::seconds(c.seconds)) << c.failures;
}

TEST(GuardrailState, FailuresCountAndBackOffUntilASuccess) {
  sv::GuardrailState g;
  EXPECT_FALSE(g.is_backoff_active("a", kStart));
  g.record_sync_success("a");  // never failed: nothing changes
  EXPECT_EQ(g.failure_count("a"), 0u);

  EXPECT_EQ(g.record_sync_failure("a", kStart), 1u);
  EXPECT_EQ(g.backoff_until("a"), kStart + 30s);
  EXPECT_TRUE(g.is_backoff_active("a", kStart + 29s));
  EXPECT_FALSE(g.is_backoff_active("a", kStart + 30s));  // the very instant it ends
  EXPECT_EQ(g.record_sync_failure("a", kStart + 40s), 2u);  // expiry does not reset the count
  EXPECT_EQ(g.backoff_until("a"), kStart + 100s);
  EXPECT_FALSE(g.is_backoff_active("b", kStart + 40s));

  g.record_sync_success("a");
  EXPECT_EQ(g.failure_count("a"), 0u);
  EXPECT_FALSE(g.backoff_until("a"));
  EXPECT_EQ(g.record_sync_failure("a", kStart), 1u);
  EXPECT_EQ(g.backoff_until("a"), kStart + 30s);
}

TEST(GuardrailState, RestoredRecordCountsOnAndAZeroCountForgetsIt) {
  sv::GuardrailState g;
  g.restore("a", 2, kStart + 60s);
  EXPECT_EQ(g.failure_count("a"), 2u);
  EXPECT_TRUE(g.is_backoff_active("a", kStart + 59s));
  EXPECT_EQ(g.record_sync_failure("a", kStart + 70s), 3u);
  EXPECT_EQ(g.backoff_until("a"), kStart + 190s);

  g.restore("a", 0, kStart);
  EXPECT_EQ(g.failure_count("a"), 0u);
  EXPECT_FALSE(g.backoff_until("a"));
  g.restore("b", 1, kStart + 30s);
  g.clear();
  EXPECT_FALSE(g.backoff_until("b"));
}

}  // namespace

}  // namespace serve_queues_test
