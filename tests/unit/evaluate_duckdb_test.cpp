// One asset evaluated end to end on a real DuckDB database (through the
// duckdb stand-in in tools/bin): conditions, compact result, cache file
// and log rows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/evaluate.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "support/async.hpp"
#include "support/conditions.hpp"
#include "support/env.hpp"
#include "support/evaluation_text.hpp"
#include "support/files.hpp"

namespace evaluate_duckdb_test {

using tarv::duration::Duration;
using tarv::evaluate::EvaluateError;
using tarv::kind::CommandCondition;
using tarv::kind::DesiredCondition;
using tarv::kind::FreshnessCondition;
using tarv::kind::SqlCondition;
using tarv::warehouse::duckdb::DuckDbConnection;
using tarv::test::command;
using tarv::test::freshness;
using tarv::test::sql;
using tarv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// PATH with the repository's tools/bin first, so programs there win over same-named ones later in
// the path; an unset PATH falls back to /usr/bin:/bin.
std::string path_with_tools() {
  const char* p = ::getenv("PATH");
  return std::string(TARV_SOURCE_DIR) + "/tools/bin:" + (p ? p : "/usr/bin:/bin");
}

// Reads the evaluate_logs rows in insertion order (rowid), each row being its five columns joined
// with '|'; an empty detail leaves a trailing '|'. A failure to open or prepare throws, which
// fails the test.
std::vector<std::string> log_rows(const fs::path& db_path) {
  auto db = tarv::platform::sqlite::Database::open(db_path.string());
  if (!db) throw std::runtime_error(db.error().display());
  auto stmt = db->prepare("SELECT asset_name, condition_name, condition_type, result, detail FROM evaluate_logs "
                          "ORDER BY rowid");
  if (!stmt) throw std::runtime_error(stmt.error().display());
  std::vector<std::string> out;
  // step() gives true while a row is available.
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < 5; ++i) row += (i ? "|" : "") + stmt->column_bytes(i);
    out.push_back(row);
  }
  return out;
}

class EvaluateOnDuckDb : public ::testing::Test {
 protected:
  // Members start in declaration order, so dir_ already exists when db_ places the warehouse file
  // in it. The clock sits 800 s after the newer updated_at row, which is what the freshness cases
  // rely on.
  EvaluateOnDuckDb()
      : path_("PATH", path_with_tools().c_str()),
        clock_(tarv::platform::time::from_epoch_seconds(1'700'000'000)),  // 2023-11-14T22:13:20Z
        db_(std::make_shared<DuckDbConnection>((dir_ / "warehouse.duckdb").string())) {}

  // Two rows give count(*) = 2, which the refusal tests re-check to show nothing was deleted; a
  // failed setup stops the test.
  void SetUp() override {
    auto made = tarv::test::run_task(db_->execute_sql(
        "CREATE TABLE orders (id INTEGER, updated_at TIMESTAMP);"
        "INSERT INTO orders VALUES (1, TIMESTAMP '2023-11-14 21:00:00'), (2, TIMESTAMP '2023-11-14 22:00:00');"));
    ASSERT_TRUE(made) << made.error().display();
  }

  // Runs one evaluation inside dir_. The log store opens only when with_log is set (it is given
  // both the database and the log directory), the cache goes under cache/evaluate, and the outcome
  // comes back as the result's compact text. A store that fails to open returns its error without
  // evaluating.
  tarv::Expected<std::string, EvaluateError> evaluate(std::string asset, std::vector<DesiredCondition> conditions,
                                                      bool with_log) {
    auto store = tarv::interface::evaluate::open_log_store(
        with_log ? std::optional<fs::path>(dir_ / "logs.db") : std::nullopt, dir_ / "logs");
    if (!store) return tarv::fail(std::move(store).error());
    return tarv::test::evaluation_text(tarv::test::run_task(tarv::interface::evaluate::evaluate_and_record(
        std::move(asset), std::move(conditions), db_, std::move(store).value(), dir_ / "cache" / "evaluate")));
  }

  TempDir dir_;
  tarv::test::ScopedEnv path_;
  tarv::platform::time::FakeClock clock_;
  std::shared_ptr<DuckDbConnection> db_;
};

}  // namespace

TEST_F(EvaluateOnDuckDb, ReadyAssetIsLoggedCachedAndReturned) {
  auto r = evaluate("orders",
                    {freshness("fresh", "30m", "updated_at"), sql("has_rows", "SELECT count(*) > 1 FROM orders;"),
                     command("ok", {"true"})},
                    true);
  ASSERT_TRUE(r) << r.error().display();
  auto parsed = nlohmann::json::parse(*r);
  ASSERT_TRUE(parsed.contains("evaluationId"));
  // The evaluation id is generated, so it is read from the output and spliced into the expected
  // text; the cache file must hold the same id.
  std::string id = parsed["evaluationId"];
  EXPECT_EQ(*r,
            "{\"assetName\":\"orders\",\"ready\":true,\"conditions\":["
            "{\"conditionName\":\"fresh\",\"conditionType\":\"Freshness\",\"status\":{\"state\":\"ready\"}},"
            "{\"conditionName\":\"has_rows\",\"conditionType\":\"SQL\",\"status\":{\"state\":\"ready\"}},"
            "{\"conditionName\":\"ok\",\"conditionType\":\"Command\",\"status\":{\"state\":\"ready\"}}],"
            "\"evaluationId\":\"" + id + "\"}");
  auto cached = tarv::evaluate::read_asset_eval_result(tarv::test::read_file(dir_ / "cache" / "evaluate" / "orders.json"));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->evaluation_id, id);
  EXPECT_TRUE(cached->ready);
  // One row per condition, in order, with an empty detail for each ready one.
  EXPECT_EQ(log_rows(dir_ / "logs.db"), (std::vector<std::string>{"orders|fresh|Freshness|Ready|",
                                                                  "orders|has_rows|SQL|Ready|",
                                                                  "orders|ok|Command|Ready|"}));
}

TEST_F(EvaluateOnDuckDb, DriftedAssetWithoutLogStore) {
  // A 10m max age drifts against the 800 s old newest row; DuckDB's FROM-first form still counts
  // as a SELECT.
  auto r = evaluate("orders",
                    {freshness("fresh", "10m", "updated_at"), sql("many", "FROM orders SELECT count(*) > 5")}, false);
  ASSERT_TRUE(r) << r.error().display();
  // Without a log store the result has no evaluationId, yet the cache file is still written and no
  // log database is created.
  EXPECT_EQ(*r,
            "{\"assetName\":\"orders\",\"ready\":false,\"conditions\":["
            "{\"conditionName\":\"fresh\",\"conditionType\":\"Freshness\",\"status\":{\"state\":\"drifted\","
            "\"reason\":\"last updated 800s ago, max age is 600s\"}},"
            "{\"conditionName\":\"many\",\"conditionType\":\"SQL\",\"status\":{\"state\":\"drifted\","
            "\"reason\":\"condition returned false\"}}]}");
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "evaluate" / "orders.json"));
  EXPECT_FALSE(fs::exists(dir_ / "logs.db"));
}

TEST_F(EvaluateOnDuckDb, FailuresLeaveNoCacheFile) {
  struct Case {
    DesiredCondition condition;
    std::string error;
  };
  // One refusal from each layer: the DuckDB connection for metadata freshness, the select-only
  // check for the DELETE, and the result check for a count that is not boolean. None of them
  // writes a cache file or a log row.
  const std::vector<Case> cases = {
      {freshness("meta", "1h", std::nullopt),
       "connection error: query failed: DuckDB does not support metadata-based freshness; specify a column"},
      {sql("write", "DELETE FROM orders"),
       "SQL query must be a single SELECT statement (read-only direct access): DELETE FROM orders"},
      {sql("count", "SELECT count(*) FROM orders"),
       "unexpected query result: SQL condition must return a scalar boolean (true/false), got: 2"},
  };
  for (const auto& c : cases) {
    auto r = evaluate("orders", {c.condition}, true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(fs::exists(dir_ / "cache" / "evaluate" / "orders.json"));
  }
  // Checked after all cases: no failure left a row behind.
  EXPECT_TRUE(log_rows(dir_ / "logs.db").empty());
  // The refused DELETE never ran.
  auto count = tarv::test::run_task(db_->query_scalar("SELECT count(*) FROM orders"));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, nlohmann::json(2));
}

// DuckDB ends a "--" comment at a carriage return as at a line feed: the
// statements after one are seen and refused, and the table keeps its rows.
// A line end the check does not model is refused too.
TEST_F(EvaluateOnDuckDb, StatementsAfterACommentEndedByACarriageReturnAreRefused) {
  const std::string refused = "SQL query must be a single SELECT statement (read-only direct access): ";
  struct Case {
    std::string query;
    std::string error;
  };
  // An empty error means the expected text is the refusal prefix followed by the whole query.
  const std::vector<Case> cases = {
      {"SELECT true AS ok --\r; DELETE FROM orders; SELECT true AS ok", ""},
      {"SELECT true AS ok -- note\r; DELETE FROM orders; SELECT true AS ok", ""},
      {"-- first\rDELETE FROM orders; SELECT true AS ok", ""},
      {"SELECT true AS ok /* c */ --\r\r\n; DELETE FROM orders; SELECT true AS ok", ""},
      {"SELECT true AS ok --\v; DELETE FROM orders; SELECT true AS ok",
       refused + "control character U+000B outside a string literal at line 1, column 21"},
  };
  for (const auto& c : cases) {
    auto r = evaluate("orders", {sql("sneaky", c.query)}, false);
    // A query that was wrongly evaluated shows up as "evaluated: ..." so the mismatch is plain;
    // the count after each case shows the DELETE did not run either way.
    EXPECT_EQ(r ? "evaluated: " + *r : r.error().display(), c.error.empty() ? refused + c.query : c.error);
    auto count = tarv::test::run_task(db_->query_scalar("SELECT count(*) FROM orders"));
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, nlohmann::json(2)) << c.query;
  }
}

// DuckDB ends a number before an E and reads E'...' as an escape string,
// and goes on with an escape string in a quote on a later line: the
// statements after the quote are seen and refused, and the table keeps
// its rows. (Without the check, DuckDB runs the DELETE of the last text.)
TEST_F(EvaluateOnDuckDb, StatementsAfterAnEscapeStringAreRefused) {
  const std::string refused = "SQL query must be a single SELECT statement (read-only direct access): ";
  const std::string tail = "'\\'' ; DELETE FROM orders; SELECT true AS ok --'";
  // E comes right before a quote after a number, a dot number, an exponent, a $ parameter or a
  // lone $, or on the line after an E'...' string.
  for (const std::string& query : {"SELECT 1E" + tail, "SELECT .5E" + tail, "SELECT 1e5E" + tail,
                                   "SELECT $1E" + tail, "SELECT $E" + tail,
                                   "SELECT true AS ok, E'a'\n" + tail}) {
    auto r = evaluate("orders", {sql("sneaky", query)}, false);
    EXPECT_EQ(r ? "evaluated: " + *r : r.error().display(), refused + query);
    auto count = tarv::test::run_task(db_->query_scalar("SELECT count(*) FROM orders"));
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, nlohmann::json(2)) << query;
  }
}

// The text reaches DuckDB as SQL whatever its first character.
TEST_F(EvaluateOnDuckDb, AConditionMayBeginWithAComment) {
  // Each text opens with a -- comment ended by a line feed or a carriage return, and each is true
  // for the two rows, so the asset is ready.
  auto r = evaluate("orders",
                    {sql("dashes", "-- two rows\nSELECT count(*) = 2 FROM orders"),
                     sql("carriage", "--\rFROM orders SELECT count(*) > 1"),
                     sql("json", "--json\nSELECT true")},
                    false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(nlohmann::json::parse(*r)["ready"], true) << *r;
}

TEST_F(EvaluateOnDuckDb, ACacheFailureKeepsTheLoggedRows) {
  // The '/' makes the asset name unusable as a cache file name, so the cache step fails after the
  // log row was written; the row stays and the error keeps the Cache code.
  auto r = evaluate("a/b", {command("ok", {"true"})}, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EvaluateError::Code::Cache);
  EXPECT_EQ(r.error().display(), "cache error: invalid filename: a/b");
  EXPECT_EQ(log_rows(dir_ / "logs.db"), (std::vector<std::string>{"a/b|ok|Command|Ready|"}));
}

TEST(EvaluateAndRecord, WithoutACacheDirectoryTheStateDirectoryOfTheCurrentDirectoryIsUsed) {
  TempDir dir;
  // tarvDir points at dir/state; with no connection, no log store and no cache directory, the
  // cache lands in state/cache/evaluate under it.
  tarv::test::write_file(dir / "tarv.yaml", "tarvDir: " + (dir / "state").string() + "\n");
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  // A Command condition needs no connection, so a null one is accepted.
  auto r = tarv::test::evaluation_text(tarv::test::run_task(tarv::interface::evaluate::evaluate_and_record(
      "orders", {command("ok", {"true"})}, nullptr, nullptr, std::nullopt)));
  // The working directory is restored before any ASSERT, whose early return would otherwise leave
  // later tests inside the temporary directory.
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r,
            "{\"assetName\":\"orders\",\"ready\":true,\"conditions\":[{\"conditionName\":\"ok\","
            "\"conditionType\":\"Command\",\"status\":{\"state\":\"ready\"}}]}");
  EXPECT_TRUE(fs::exists(dir / "state" / "cache" / "evaluate" / "orders.json"));
}

TEST(EvaluateAndRecord, OnlyBothLogPathsOpenALogStore) {
  TempDir dir;
  // With only the database path no store is opened: the call succeeds, holds null and creates no
  // file.
  auto one = tarv::interface::evaluate::open_log_store(dir / "logs.db", std::nullopt);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->get(), nullptr);
  EXPECT_FALSE(fs::exists(dir / "logs.db"));
  // Both paths are given but the database's parent directory is missing, which gives a Log error
  // instead of a null store.
  auto bad = tarv::interface::evaluate::open_log_store(dir / "missing" / "dir" / "logs.db", dir / "logs");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, EvaluateError::Code::Log);
}

}  // namespace evaluate_duckdb_test
