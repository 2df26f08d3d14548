/*
 * Tests how LogStore writes evaluation results. write_evaluate_log stores one evaluate_logs row
 * per condition in a single transaction, with the date column taken from the start time.
 * write_batch takes EvaluateLogWrite, LockLogRow and SyncLogWrite items and returns one outcome
 * per item, in order, so an item can fail alone. The whole batch fails only when the database
 * cannot be taken. Stores opened on the same directory share one database file.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "runtime/storage/records.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/log/store.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace log_evaluate_write_test {

using namespace tarv::log;
using tarv::evaluate::AssetEvalResult;
using tarv::evaluate::ConditionResult;
using tarv::evaluate::ConditionStatus;
using tarv::platform::sqlite::Database;
using tarv::test::open_log_store;
using tarv::test::TempDir;

namespace {

// Reads every row of evaluate_logs in insertion order, with columns joined by '|'. An empty detail
// therefore shows as two adjacent bars.
std::vector<std::string> rows(LogStore& store) {
  auto stmt = store.database().prepare("SELECT * FROM evaluate_logs ORDER BY rowid");
  std::vector<std::string> out;
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) row += (i ? "|" : "") + stmt->column_bytes(i);
    out.push_back(row);
  }
  return out;
}

// Gives one evaluation of "orders" with two conditions, a ready one and a drifted one, so each
// write adds two rows.
AssetEvalResult two_conditions() {
  return AssetEvalResult{"orders",
                         false,
                         {ConditionResult{"fresh", "Freshness", ConditionStatus::ready()},
                          ConditionResult{"rows", "SQL", ConditionStatus::drifted("query returned false")}},
                         std::nullopt};
}

}  // namespace

// The columns are evaluation id, condition name, asset, type, start, finish, result, detail, and a
// date cut from the start time.
TEST(LogEvaluateWrite, OneRowPerConditionInOneTransaction) {
  TempDir dir;
  auto store = open_log_store(dir);
  auto r = store.write_evaluate_log("v1", two_conditions(), "2024-05-01T10:20:30Z", "2024-05-01T10:20:31Z");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(rows(store), (std::vector<std::string>{
                             "v1|fresh|orders|Freshness|2024-05-01T10:20:30Z|2024-05-01T10:20:31Z|Ready||2024-05-01",
                             "v1|rows|orders|SQL|2024-05-01T10:20:30Z|2024-05-01T10:20:31Z|Drifted|query returned "
                             "false|2024-05-01"}));
  // No conditions: nothing written, no error.
  EXPECT_TRUE(store.write_evaluate_log("v2", AssetEvalResult{"a", true, {}, std::nullopt}, "2024-05-01T00:00:00Z",
                                       "2024-05-01T00:00:00Z")
                  .has_value());
  // The empty evaluation added nothing, so only the first call's two rows remain.
  EXPECT_EQ(rows(store).size(), 2u);
}

// The pair (evaluation_id, condition_name) is unique. A second write under v1 hits that constraint
// on its "fresh" row.
TEST(LogEvaluateWrite, SameIdTwiceFailsAndKeepsTheFirstRows) {
  TempDir dir;
  auto store = open_log_store(dir);
  ASSERT_TRUE(store.write_evaluate_log("v1", two_conditions(), "2024-05-01T10:20:30Z", "f").has_value());
  auto again = two_conditions();
  // Putting the new condition first makes one insert succeed before the failing one. Its absence
  // afterwards is what shows the whole call was rolled back.
  again.conditions.insert(again.conditions.begin(), ConditionResult{"new", "Command", ConditionStatus::ready()});
  auto r = store.write_evaluate_log("v1", again, "2024-06-01T00:00:00Z", "f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "sqlite error: UNIQUE constraint failed: evaluate_logs.evaluation_id, evaluate_logs.condition_name");
  // The first condition of the failed call was rolled back with the rest.
  const auto now = rows(store);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].substr(0, 9), "v1|fresh|");
}

TEST(LogEvaluateWrite, InvalidStartTimeWritesNothing) {
  TempDir dir;
  auto store = open_log_store(dir);
  // The start time is checked before any insert, so no row appears even for the first condition.
  auto r = store.write_evaluate_log("v1", two_conditions(), "2024-5-1T00:00:00Z", "f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid timestamp format: 2024-5-1T00:00:00Z");
  EXPECT_TRUE(rows(store).empty());
}

// Store a sees b's rows because both stores open one file: 2 conditions times 2 evaluations gives
// 4 rows.
TEST(LogEvaluateWrite, TwoStoresOnOneDatabaseBothWrite) {
  TempDir dir;
  auto a = open_log_store(dir);
  auto b = open_log_store(dir);
  ASSERT_TRUE(a.write_evaluate_log("v1", two_conditions(), "2024-05-01T00:00:00Z", "f").has_value());
  ASSERT_TRUE(b.write_evaluate_log("v2", two_conditions(), "2024-05-01T00:00:00Z", "f").has_value());
  EXPECT_EQ(rows(a).size(), 4u);
}

// Batch outcomes line up with the items by position.
TEST(LogEvaluateWrite, SeveralEvaluationsAtOnceFailOnlyOnTheirOwn) {
  TempDir dir;
  auto store = open_log_store(dir);
  const auto result = two_conditions();
  // Together: every row, in the order given.
  auto all = store.write_batch({EvaluateLogWrite{"v1", &result, "2024-05-01T00:00:00Z", "f"},
                                EvaluateLogWrite{"v2", &result, "2024-05-02T00:00:00Z", "f"}});
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->outcomes.size(), 2u);
  EXPECT_TRUE(all->outcomes[0].has_value() && all->outcomes[1].has_value());
  auto now = rows(store);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0].substr(0, 9), "v1|fresh|");
  EXPECT_EQ(now[3].substr(0, 8), "v2|rows|");

  // A bad start time, a repeated id, a lock row without a date and a sync
  // of an invalid asset name fail alone; the others are written.
  tarv::sync::SyncExecutionResult bad_sync;
  bad_sync.asset_name = "../a";
  auto mixed = store.write_batch({EvaluateLogWrite{"v3", &result, "2024-05-03T00:00:00Z", "f"},
                                  EvaluateLogWrite{"v4", &result, "2024-5-3T00:00:00Z", "f"},
                                  EvaluateLogWrite{"v1", &result, "2024-05-03T00:00:00Z", "f"},
                                  LockLogRow{"l1", "a", 1, "waiting", "garbage"},
                                  SyncLogWrite{&bad_sync, {}},
                                  LockLogRow{"l1", "a", 2, "skipped", "2024-05-03T00:00:00Z"},
                                  EvaluateLogWrite{"v5", &result, "2024-05-03T00:00:00Z", "f"}});
  // The failures are: v4 with a malformed time, v1 already written, a lock row dated "garbage",
  // and a sync for an asset named "../a". The total of 8 rows is v1 and v2 (4), plus v3 (2), plus
  // v5 (2).
  ASSERT_TRUE(mixed.has_value());
  ASSERT_EQ(mixed->outcomes.size(), 7u);
  const std::vector<bool> ok = {true, false, false, false, false, true, true};
  for (std::size_t i = 0; i < ok.size(); ++i) EXPECT_EQ(mixed->outcomes[i].has_value(), ok[i]) << i;
  EXPECT_EQ(mixed->outcomes[1].error().display(), "invalid timestamp format: 2024-5-3T00:00:00Z");
  EXPECT_EQ(mixed->outcomes[4].error().display(), "invalid asset name: ../a");
  EXPECT_EQ(rows(store).size(), 8u);
  // Only the second lock row reached sync_logs. Its attempt number 2 became the stage
  // lock_retry_2, and its status text was stored as sync_type. The failed l1 row left nothing
  // behind that would block the second one.
  auto lock_rows = store.database().prepare("SELECT stage, sync_type FROM sync_logs");
  ASSERT_TRUE(*lock_rows->step());
  EXPECT_EQ(lock_rows->column_bytes(0) + " " + lock_rows->column_bytes(1), "lock_retry_2 skipped");
  EXPECT_FALSE(*lock_rows->step());

  // An empty batch succeeds with no outcomes.
  auto none = store.write_batch({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->outcomes.empty());
}

// Here another connection holds the write lock and the busy wait is only 10 ms. The batch fails as
// a whole with a busy SQLite error rather than per-item outcomes. After COMMIT the same id v1
// writes fine, which shows the failed attempt stored nothing.
TEST(LogEvaluateWrite, ABatchOnADatabaseHeldByAnotherConnectionFailsAsAWhole) {
  TempDir dir;
  auto store = open_log_store(dir);
  auto other = open_log_store(dir);
  ASSERT_TRUE(store.database().set_busy_timeout(10).has_value());
  ASSERT_TRUE(other.database().execute_batch("BEGIN IMMEDIATE").has_value());
  const auto result = two_conditions();
  auto held = store.write_batch({EvaluateLogWrite{"v1", &result, "2024-05-01T00:00:00Z", "f"}});
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(tarv::platform::sqlite::is_busy(held.error().sqlite));
  ASSERT_TRUE(other.database().execute_batch("COMMIT").has_value());
  auto later = store.write_batch({EvaluateLogWrite{"v1", &result, "2024-05-01T00:00:00Z", "f"}});
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(rows(store).size(), 2u);
}

// A write waiting for a held database ends soon after its thread's stop
// check says stop, long before its busy time-out.
TEST(LogEvaluateWrite, AStopEndsTheWaitForAHeldDatabase) {
  // The busy time-out is 60 s and the stop check turns true after 300 ms. Returning within 10 s
  // therefore shows the stop, not the time-out, ended the wait.
  TempDir dir;
  auto store = open_log_store(dir);
  auto other = open_log_store(dir);
  ASSERT_TRUE(store.database().set_busy_timeout(60000).has_value());
  ASSERT_TRUE(other.database().execute_batch("BEGIN IMMEDIATE").has_value());
  const auto start = std::chrono::steady_clock::now();
  // The lambda becomes this thread's stop check while the scope object lives.
  const tarv::async::StopCheckScope stoppable(
      [start] { return std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300); });
  const auto result = two_conditions();
  auto held = store.write_batch({EvaluateLogWrite{"v1", &result, "2024-05-01T00:00:00Z", "f"}});
  ASSERT_FALSE(held.has_value());
  EXPECT_TRUE(tarv::platform::sqlite::is_busy(held.error().sqlite));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  // Ends the other connection's transaction before the stores are destroyed.
  ASSERT_TRUE(other.database().execute_batch("COMMIT").has_value());
}

}  // namespace log_evaluate_write_test
