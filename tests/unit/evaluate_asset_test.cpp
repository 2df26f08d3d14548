/*
 * Tests evaluate_asset and evaluate_asset_cached, which run an asset's desired conditions in order
 * and combine their statuses into one result. A scripted connection stands in for the warehouse:
 * it answers queries from a map keyed by exact SQL text and records every query and freshness
 * lookup. That record lets tests check what was sent and in which order. A failing condition ends
 * the evaluation with an error, and cached results replace evaluation by condition name. The log
 * tests open a SQLite store in a temporary directory and read its evaluate_logs table back.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "runtime/platform/time/clock.hpp"
#include "support/async.hpp"
#include "support/conditions.hpp"
#include "support/files.hpp"

namespace evaluate_asset_test {

using nlohmann::json;
using tarv::Expected;
using tarv::async::Task;
using tarv::duration::Duration;
using tarv::evaluate::AssetEvalResult;
using tarv::evaluate::CachedResults;
using tarv::evaluate::ConditionResult;
using tarv::evaluate::ConditionStatus;
using tarv::evaluate::EvaluateError;
using tarv::kind::CommandCondition;
using tarv::kind::DesiredCondition;
using tarv::kind::FreshnessCondition;
using tarv::kind::SqlCondition;
using tarv::warehouse::Connection;
using tarv::warehouse::ConnectionError;
using tarv::platform::sql::Dialect;
using tarv::test::command;
using tarv::test::freshness;
using tarv::test::sql;
using tarv::test::TempDir;

namespace {

// A connection that answers from a script and records what it was asked.
class ScriptedConnection : public Connection {
 public:
  // Answers by SQL text; a missing entry is a query failure.
  std::map<std::string, Expected<json, ConnectionError>> answers;
  Dialect dialect = Dialect::DuckDb;
  std::optional<ConnectionError> freshness_failure;
  // Mutable because the overrides are const yet must record calls. asked holds query texts in
  // arrival order; freshness_calls holds "table/column", with "-" when no column was given.
  mutable std::vector<std::string> asked;
  mutable std::vector<std::string> freshness_calls;

  // The query is recorded before the lookup, so an empty asked means a condition was refused
  // before anything was sent, not that its query failed.
  Task<Expected<json, ConnectionError>> query_scalar(std::string sql) const override {
    asked.push_back(sql);
    auto it = answers.find(sql);
    if (it == answers.end()) co_return tarv::fail(ConnectionError::query("no answer for " + sql));
    co_return it->second;
  }
  // Builds "MAX(column) OF table", using meta when no column is given; tests key their answers on
  // exactly these texts. A set freshness_failure is returned before any text is built.
  Expected<std::string, ConnectionError> freshness_sql(const std::string& table,
                                                       const std::optional<std::string>& column) const override {
    freshness_calls.push_back(table + "/" + column.value_or("-"));
    if (freshness_failure) return tarv::fail(*freshness_failure);
    return "MAX(" + column.value_or("meta") + ") OF " + table;
  }
  Dialect sql_dialect() const override { return dialect; }
  Task<Expected<void, ConnectionError>> execute_sql(std::string) const override { co_return Expected<void, ConnectionError>{}; }
  Task<Expected<void, ConnectionError>> load_jsonl(std::string, std::string, std::filesystem::path,
                                                   std::vector<tarv::warehouse::Column>) const override {
    co_return Expected<void, ConnectionError>{};
  }
};

// An error becomes "error: " plus its message. Otherwise the overall status is followed by each
// condition's name, type and status in evaluation order, so one string comparison checks order and
// reasons.
std::string describe(const Expected<AssetEvalResult, EvaluateError>& r) {
  if (!r) return "error: " + r.error().display();
  std::string out = r->ready ? "ready" : "drifted";
  for (const auto& c : r->conditions) {
    out += " | " + c.condition_name + " " + c.condition_type + " " +
           (c.status.is_ready() ? std::string("ready") : "drifted: " + *c.status.reason());
  }
  return out;
}

// Runs the cached evaluation to completion for asset "orders". A null connection makes conditions
// that need a database fail.
Expected<AssetEvalResult, EvaluateError> evaluate(std::vector<DesiredCondition> conditions, const Connection* connection,
                                                  CachedResults cached = {}) {
  return tarv::test::run_task(
      tarv::evaluate::evaluate_asset_cached("orders", std::move(conditions), connection, std::move(cached)));
}

// Fixed epoch seconds for the fake clock; freshness answers are set relative to it.
constexpr std::int64_t kNow = 1'700'000'000;

}  // namespace

// fresh was updated 10s before kNow, within its 1m limit; meta's 7200s exceeds 1h (3600s), so the
// asset drifts, yet later conditions still run. The string "TRUE" counts as a true SQL result.
TEST(EvaluateAsset, ConditionsInOrderAgainstTheConnection) {
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(kNow));
  ScriptedConnection db;
  db.answers.insert_or_assign("MAX(updated_at) OF orders", json(kNow - 10));
  db.answers.insert_or_assign("MAX(meta) OF orders", json(kNow - 7200));
  db.answers.insert_or_assign("SELECT count(*) > 0 FROM orders;", json("TRUE"));
  auto r = evaluate({freshness("fresh", "1m", "updated_at"), freshness("meta", "1h"),
                     sql("rows", "SELECT count(*) > 0 FROM orders;"), command("ok", {"true"})},
                    &db);
  EXPECT_EQ(describe(r),
            "drifted | fresh Freshness ready | meta Freshness drifted: last updated 7200s ago, max age is 3600s"
            " | rows SQL ready | ok Command ready");
  EXPECT_EQ(db.freshness_calls, (std::vector<std::string>{"orders/updated_at", "orders/-"}));
  // The query goes out exactly as written.
  EXPECT_EQ(db.asked.back(), "SELECT count(*) > 0 FROM orders;");
}

// With nothing to check the asset is ready and no connection is used.
TEST(EvaluateAsset, NoConditionsIsReady) {
  EXPECT_EQ(describe(evaluate({}, nullptr)), "ready");
}

// Each failing condition sits between a passing command and one that would create the marker file.
// The marker never appearing shows evaluation stops at the failure, and the result holds only the
// error.
TEST(EvaluateAsset, FailuresEndTheEvaluation) {
  TempDir dir;
  auto marker = (dir / "ran").string();
  DesiredCondition after = command("after", {"touch", marker});
  struct Case {
    DesiredCondition failing;
    bool with_connection;
    std::string want;
  };
  ScriptedConnection db;
  db.answers.insert_or_assign("SELECT 1", json(1));
  const std::vector<Case> cases = {
      {freshness("f", "1m"), false, "error: condition 'f' requires a DB connection, but none is configured"},
      {sql("s", "SELECT true"), false, "error: condition 's' requires a DB connection, but none is configured"},
      {sql("s", "DELETE FROM orders"), true,
       "error: SQL query must be a single SELECT statement (read-only direct access): DELETE FROM orders"},
      {sql("s", "SELECT 1"), true,
       "error: unexpected query result: SQL condition must return a scalar boolean (true/false), got: 1"},
      {sql("s", "SELECT missing"), true, "error: connection error: query failed: no answer for SELECT missing"},
      {command("c", {"tarv-no-such-program-xyz"}), false,
       "error: command error: failed to spawn 'tarv-no-such-program-xyz': No such file or directory"},
  };
  for (const auto& c : cases) {
    db.asked.clear();
    auto r = evaluate({command("before", {"true"}), c.failing, after}, c.with_connection ? &db : nullptr);
    EXPECT_EQ(describe(r), c.want);
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.want;
  }
  // A refused query is never sent.
  db.asked.clear();
  (void)evaluate({sql("s", "SELECT 1; DROP TABLE orders")}, &db);
  EXPECT_TRUE(db.asked.empty());
}

// Building the freshness query fails before anything is sent, so the failure is reported as a
// connection error and asked stays empty.
TEST(EvaluateAsset, FreshnessSqlFailureIsAConnectionError) {
  ScriptedConnection db;
  db.freshness_failure = ConnectionError::query("DuckDB does not support metadata-based freshness; specify a column");
  EXPECT_EQ(describe(evaluate({freshness("f", "1m")}, &db)),
            "error: connection error: query failed: DuckDB does not support metadata-based freshness; specify a column");
  EXPECT_TRUE(db.asked.empty());
}

// Cached results are matched by condition name and used verbatim, even the type "Whatever"; the
// cached SQL is never sent, while the uncached command still runs.
TEST(EvaluateAsset, CachedResultsAreTakenUnchanged) {
  ScriptedConnection db;
  CachedResults cached;
  cached["rows"] = ConditionResult{"rows", "Whatever", ConditionStatus::drifted("stored reason")};
  auto r = evaluate({sql("rows", "SELECT true"), command("ok", {"true"})}, &db, cached);
  EXPECT_EQ(describe(r), "drifted | rows Whatever drifted: stored reason | ok Command ready");
  EXPECT_TRUE(db.asked.empty());
}

namespace {

// Reads evaluate_logs in insertion order, joining the nine selected columns of each row with "|".
// A failed open or prepare throws, so the test fails instead of comparing an empty list.
std::vector<std::string> rows(const std::filesystem::path& db_path) {
  auto db = tarv::platform::sqlite::Database::open(db_path.string());
  if (!db) throw std::runtime_error(db.error().display());
  auto stmt = db->prepare(
      "SELECT evaluation_id, condition_name, asset_name, condition_type, started_at, finished_at, result, detail, "
      "date FROM evaluate_logs ORDER BY rowid");
  if (!stmt) throw std::runtime_error(stmt.error().display());
  std::vector<std::string> out;
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < 9; ++i) row += (i ? "|" : "") + stmt->column_bytes(i);
    out.push_back(row);
  }
  return out;
}

}  // namespace

// The fake clock makes started and finished times equal, so rows compare as fixed strings. A
// drifted row carries the reason in detail, and a ready row leaves it empty. One 36-character
// evaluation id is shared by all rows of a run.
TEST(EvaluateAsset, ALogStoreGetsOneRowPerConditionUnderTheNewId) {
  TempDir dir;
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(kNow));
  auto store = tarv::log::LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_TRUE(store) << store.error().display();
  auto r = tarv::test::run_task(tarv::evaluate::evaluate_asset(
      "orders", {command("ok", {"true"}), command("bad", {"false"})}, nullptr, &store.value()));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->evaluation_id.has_value());
  const std::string& id = *r->evaluation_id;
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(rows(dir / "logs.db"),
            (std::vector<std::string>{
                id + "|ok|orders|Command|2023-11-14T22:13:20+00:00|2023-11-14T22:13:20+00:00|Ready||2023-11-14",
                id + "|bad|orders|Command|2023-11-14T22:13:20+00:00|2023-11-14T22:13:20+00:00|Drifted|"
                     "'false' exited with code 1|2023-11-14"}));

  // No conditions: still an id, and no rows for it.
  auto empty = tarv::test::run_task(tarv::evaluate::evaluate_asset("orders", {}, nullptr, &store.value()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->ready);
  EXPECT_TRUE(empty->evaluation_id.has_value());
  EXPECT_NE(*empty->evaluation_id, id);
  // The empty evaluation got a new id but added no rows, so only the two earlier rows remain.
  EXPECT_EQ(rows(dir / "logs.db").size(), 2u);

  // Without a store nothing is logged and there is no id.
  auto unlogged = tarv::test::run_task(tarv::evaluate::evaluate_asset("orders", {}, nullptr, nullptr));
  ASSERT_TRUE(unlogged);
  EXPECT_FALSE(unlogged->evaluation_id.has_value());
}

// ok succeeds before the SQL condition fails for want of a connection, yet no row remains for it
// either.
TEST(EvaluateAsset, AFailingConditionWritesNoRows) {
  TempDir dir;
  auto store = tarv::log::LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_TRUE(store);
  auto r = tarv::test::run_task(tarv::evaluate::evaluate_asset(
      "orders", {command("ok", {"true"}), sql("s", "SELECT true")}, nullptr, &store.value()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EvaluateError::Code::ConnectionRequired);
  EXPECT_TRUE(rows(dir / "logs.db").empty());
}

}  // namespace evaluate_asset_test
