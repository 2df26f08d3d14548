// The export engine against the BigQuery fake: the load of the staging
// table, the statements sent, and a dataset name that is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/async/stop.hpp"
#include "runtime/export/merge_sql.hpp"
#include "runtime/platform/sql/lexer.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/warehouse/bigquery/connection.hpp"
#include "support/bigquery_fixture.hpp"
#include "support/export_logs.hpp"

namespace export_engine_bigquery_test {

using namespace tarv::warehouse::bigquery;
using tarv::exporting::ExportResult;
using tarv::exporting::ExportTable;
using tarv::test::answer;
using tarv::test::GoogleFake;
using tarv::test::route;
using nlohmann::json;

namespace {

// Statements are posted to the query endpoint of the execution project exec-proj, while the load
// names data-proj as the owner of the staging table; steps() tells queries apart from other
// requests by this path.
constexpr const char* kQueries = "/bigquery/v2/projects/exec-proj/queries";
// Loads go to the upload endpoint as multipart requests: the job configuration first, the rows
// second.
constexpr const char* kUpload = "/upload/bigquery/v2/projects/exec-proj/jobs";

// The data project data-proj owns the tables and exec-proj runs the jobs; the fifth field is the
// load time-out, absent here, and a 10 ms poll setting keeps waits short.
BigQueryConnection connection(const std::string& keyfile) {
  BigQueryConfig config{keyfile, "data-proj", "exec-proj", "analytics", std::nullopt};
  return BigQueryConnection(config, {}, PollSettings{std::chrono::milliseconds(10)});
}

// A statement's answer: done, one row holding NULL (also what the list
// of leftover staging tables is when there are none).
json done_with_null() { return json::parse(R"({"jobComplete":true,"rows":[{"f":[{"v":null}]}]})"); }

// A connection whose loads finish at once and whose statements succeed.
BigQueryConnection accepting_connection(GoogleFake& g) {
  // Every upload answers DONE at once, so no job is polled; the one query answer serves each
  // statement an export sends, and its NULL row reads both as a target with no columns and as no
  // leftover staging tables.
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries, {answer(200, done_with_null())})});
  return connection(g.write_keyfile());
}

// The fake keeps the request body as text; the statement is the query field of that JSON.
std::string query_of(const json& request) { return json::parse(request["body"].get<std::string>())["query"]; }

}  // namespace

// Each table merges on its own key: sync_logs on execution_id and stage, evaluate_logs on
// evaluation_id and condition_name, sync_evaluations on execution_id and evaluation_id. BigQuery
// gets a MERGE inserting unmatched rows; DuckDB gets INSERT BY NAME guarded by NOT EXISTS, so in
// both a row already in the target is not inserted again.
TEST(ExportMergeSql, PerDialect) {
  using tarv::platform::sql::Dialect;
  EXPECT_EQ(tarv::exporting::build_merge_sql(Dialect::BigQuery, "logs", ExportTable::SyncLogs, "_staging_s_1"),
            "MERGE `logs.sync_logs` T USING `logs._staging_s_1` S ON T.`execution_id` = S.`execution_id` "
            "AND T.`stage` = S.`stage` WHEN NOT MATCHED THEN INSERT ROW");
  EXPECT_EQ(tarv::exporting::build_merge_sql(Dialect::DuckDb, "logs", ExportTable::EvaluateLogs, "_staging_e_1"),
            "INSERT INTO \"logs\".\"evaluate_logs\" BY NAME SELECT * FROM \"logs\".\"_staging_e_1\" S "
            "WHERE NOT EXISTS (SELECT 1 FROM \"logs\".\"evaluate_logs\" T WHERE T.\"evaluation_id\" = "
            "S.\"evaluation_id\" AND T.\"condition_name\" = S.\"condition_name\")");
  // LIMIT 0 makes the target with the staging table's columns and types but none of its rows,
  // which the merge then adds.
  EXPECT_EQ(
      tarv::exporting::build_create_target_sql(Dialect::BigQuery, "logs", ExportTable::SyncEvaluations, "_staging_l_1"),
      "CREATE TABLE IF NOT EXISTS `logs.sync_evaluations` AS SELECT * FROM `logs._staging_l_1` LIMIT 0");
  // A missing target is made and merged into by one run of the DuckDB tool.
  EXPECT_EQ(tarv::exporting::build_create_and_merge_sql(Dialect::DuckDb, "logs", ExportTable::SyncEvaluations,
                                                        "_staging_l_1"),
            std::vector<std::string>{
                "CREATE TABLE IF NOT EXISTS \"logs\".\"sync_evaluations\" AS SELECT * FROM \"logs\".\"_staging_l_1\" "
                "LIMIT 0; INSERT INTO \"logs\".\"sync_evaluations\" BY NAME SELECT * FROM \"logs\".\"_staging_l_1\" S "
                "WHERE NOT EXISTS (SELECT 1 FROM \"logs\".\"sync_evaluations\" T WHERE T.\"execution_id\" = "
                "S.\"execution_id\" AND T.\"evaluation_id\" = S.\"evaluation_id\")"});
  // BigQuery takes the creation and the merge as two statements, where DuckDB takes both in one
  // text joined by a semicolon.
  EXPECT_EQ(tarv::exporting::build_create_and_merge_sql(Dialect::BigQuery, "logs", ExportTable::SyncEvaluations,
                                                        "_staging_l_1")
                .size(),
            2u);
  // IF EXISTS lets a drop of a table already gone succeed. BigQuery quotes dataset.table as one
  // backquoted name, DuckDB quotes schema and table apart.
  EXPECT_EQ(tarv::exporting::build_drop_staging_sql(Dialect::BigQuery, "logs", "_staging_l_1"),
            "DROP TABLE IF EXISTS `logs._staging_l_1`");
  EXPECT_EQ(tarv::exporting::build_drop_staging_sql(Dialect::DuckDb, "logs", "_staging_l_1"),
            "DROP TABLE IF EXISTS \"logs\".\"_staging_l_1\"");
}

// Each name is _staging_, the table, t, the UTC time to the second as 14 digits, then 16 lowercase
// hex digits; 50 calls within one second giving 50 names shows the suffix differs per call.
TEST(ExportMergeSql, EveryCallStagesIntoATableOfItsOwnNamedWithItsTime) {
  using tarv::exporting::is_staging_name;
  using tarv::exporting::staging_cutoff;
  using tarv::exporting::staging_table;
  const auto at = std::chrono::system_clock::from_time_t(1765772345);  // 2025-12-15 04:19:05 UTC
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string name = staging_table(ExportTable::SyncLogs, at);
    EXPECT_TRUE(std::regex_match(name, std::regex("_staging_sync_logs_t20251215041905_[0-9a-f]{16}"))) << name;
    EXPECT_TRUE(is_staging_name(ExportTable::SyncLogs, name)) << name;
    EXPECT_FALSE(is_staging_name(ExportTable::EvaluateLogs, name)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
  // Names sort by their time: below the cutoff of any later second, not
  // below that of their own.
  const std::string name = staging_table(ExportTable::SyncLogs, at);
  // The time is fixed-width digits, so string order is time order: a name made in a second sorts
  // above that second's cutoff and below the next second's, so comparing names with a cutoff keeps
  // those made before it.
  EXPECT_LT(name, staging_cutoff(ExportTable::SyncLogs, at + std::chrono::seconds(1)));
  EXPECT_GT(name, staging_cutoff(ExportTable::SyncLogs, at));
  // 400 days earlier the digits are already smaller in the year, so the older name sorts first.
  EXPECT_LT(staging_table(ExportTable::SyncLogs, at - std::chrono::hours(24 * 400)), name);
  // Only names of that exact shape count (they go into statements).
  for (const char* other : {"_staging_sync_logs_0123456789abcdef", "_staging_sync_logs_t2025121504190_0123456789abcdef",
                            "_staging_sync_logs_t20251215041905_0123456789abcdeF",
                            "_staging_sync_logs_t20251215041905_0123456789abcdef0",
                            "_staging_sync_logs_t20251215041905_0123456789abcde`", "sync_logs"}) {
    // Rejected in turn: no time part, a 13-digit time, an uppercase hex digit, 17 hex digits, a
    // trailing backquote, and the table's own name.
    EXPECT_FALSE(is_staging_name(ExportTable::SyncLogs, other)) << other;
  }
}

TEST(ExportMergeSql, ListingStagingTablesLeftBehind) {
  using tarv::platform::sql::Dialect;
  // STRING_AGG folds the matching names into one comma-separated text, at most the limit of them
  // in name order, so one scalar query lists them; with no match it yields NULL, as done_with_null
  // answers. STARTS_WITH on the table's prefix keeps other tables' staging tables out.
  EXPECT_EQ(tarv::exporting::build_list_staging_sql(Dialect::BigQuery, "logs", ExportTable::SyncLogs,
                                                    "_staging_sync_logs_t20251215041905", 10),
            "SELECT STRING_AGG(table_name, ',' ORDER BY table_name LIMIT 10) FROM `logs`.INFORMATION_SCHEMA.TABLES "
            "WHERE STARTS_WITH(table_name, '_staging_sync_logs_t') AND table_name < '_staging_sync_logs_t20251215041905'");
  // Here the names are ordered and limited in a subquery before string_agg, and narrowed to the
  // current database and the given schema.
  EXPECT_EQ(tarv::exporting::build_list_staging_sql(Dialect::DuckDb, "main", ExportTable::EvaluateLogs,
                                                    "_staging_evaluate_logs_t20251215041905", 3),
            "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM (SELECT table_name FROM "
            "information_schema.tables WHERE table_catalog = current_database() AND table_schema = 'main' AND "
            "starts_with(table_name, '_staging_evaluate_logs_t') AND table_name < "
            "'_staging_evaluate_logs_t20251215041905' ORDER BY table_name LIMIT 3)");
}

// An export of sync_evaluations sends six requests in order: the load, the target's columns, the
// creation, the merge, the drop, and the look for leftovers.
TEST(ExportEngineBigQuery, LoadsItsStagingTableThenCreatesMergesAndDropsItThenLooksForLeftovers) {
  GoogleFake g;
  auto conn = accepting_connection(g);
  tarv::test::ExportFixture fx;
  fx.add_links(1, 2);
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", 2}}));
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 6u);
  // uploadType=multipart carries the job configuration and the data in one request.
  EXPECT_EQ(reqs[0]["path"], std::string(kUpload) + "?uploadType=multipart");
  const auto& parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 2u);
  const json load = json::parse(parts[0]["data"].get<std::string>());
  const std::string staging = load["configuration"]["load"]["destinationTable"]["tableId"];
  // The staging name comes from the load, so each later statement can be checked against it.
  EXPECT_TRUE(std::regex_match(staging, std::regex("_staging_sync_evaluations_t[0-9]{14}_[0-9a-f]{16}"))) << staging;
  // The staging table's schema is the log table's, sent with the load:
  // nothing is detected from the rows.
  EXPECT_EQ(parts[0]["data"],
            R"({"configuration":{"load":{"destinationTable":{"datasetId":"logs","projectId":"data-proj",)"
            R"("tableId":")" + staging + R"("},"schema":{"fields":[{"mode":"NULLABLE","name":"evaluation_id","type":"STRING"},)"
            R"({"mode":"NULLABLE","name":"execution_id","type":"STRING"}]},)"
            R"("sourceFormat":"NEWLINE_DELIMITED_JSON","writeDisposition":"WRITE_TRUNCATE"}}})");
  // The rows go out as the file holds them.
  EXPECT_EQ(parts[1]["data"],
            "{\"evaluation_id\":\"e1\",\"execution_id\":\"x1\"}\n{\"evaluation_id\":\"e2\",\"execution_id\":\"x2\"}\n");
  EXPECT_TRUE(parts[1]["filename"].is_null()) << parts[1].dump();
  // The target's columns are read first: none, so it is made from the
  // staging table and takes the rows as they are.
  EXPECT_EQ(query_of(reqs[1]),
            "SELECT TO_JSON_STRING(ARRAY_AGG(STRUCT(column_name AS name, data_type AS type) ORDER BY ordinal_position)) "
            "FROM `logs`.INFORMATION_SCHEMA.COLUMNS WHERE table_name = 'sync_evaluations'");
  EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>())["query"],
            "CREATE TABLE IF NOT EXISTS `logs.sync_evaluations` AS SELECT * FROM `logs." + staging + "` LIMIT 0");
  EXPECT_EQ(json::parse(reqs[3]["body"].get<std::string>())["query"],
            "MERGE `logs.sync_evaluations` T USING `logs." + staging + "` S ON "
            "T.`execution_id` = S.`execution_id` AND T.`evaluation_id` = S.`evaluation_id` "
            "WHEN NOT MATCHED THEN INSERT ROW");
  EXPECT_EQ(json::parse(reqs[4]["body"].get<std::string>())["query"], "DROP TABLE IF EXISTS `logs." + staging + "`");
  // The look for leftovers follows the drop, and only after a merge that succeeded, as the next
  // test shows.
  EXPECT_TRUE(query_of(reqs[5]).starts_with("SELECT STRING_AGG(table_name")) << query_of(reqs[5]);
  // The watermark holds the last row id merged, 2 of the two link rows, written only after the
  // merge.
  EXPECT_EQ(tarv::test::read_file(fx.watermarks() / "sync_evaluations.json"), R"({"last_rowid":2})");
}

// Query answers are used in order. First export: no columns (a v holding the text null), the
// creation, the merge refused with 400, the drop. Second export: no columns, the creation, the
// merge, the drop refused, then an empty list of leftovers.
TEST(ExportEngineBigQuery, AFailedMergeStillDropsTheStagingTableAndAFailedDropOnlyWarns) {
  GoogleFake g;
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries,
                  {answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", "null"}}}}}}}}),
                   answer(200, {{"jobComplete", true}}), answer(400, {{"error", {{"message", "merge refused"}}}}),
                   answer(200, {{"jobComplete", true}}), answer(200, done_with_null()),
                   answer(200, {{"jobComplete", true}}), answer(200, {{"jobComplete", true}}),
                   answer(400, {{"error", {{"message", "drop refused"}}}}), answer(200, done_with_null())})});
  auto conn = connection(g.write_keyfile());
  tarv::test::ExportFixture fx;
  fx.add_links(1, 1);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", -1}}));
  // Columns, creation, the merge, then the drop. No leftovers are looked
  // for after a failed merge.
  auto reqs = g.requests("bigquery.googleapis.com");
  // Load, columns, creation, merge, drop: five requests.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_TRUE(query_of(reqs[3]).starts_with("MERGE")) << query_of(reqs[3]);
  EXPECT_EQ(json::parse(reqs[4]["body"].get<std::string>())["query"].get<std::string>().rfind("DROP TABLE IF EXISTS", 0),
            0u);
  auto failed = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(failed.size(), 1u);
  // fields[1] of the WARN carries the error, the service's message included.
  EXPECT_NE(failed[0].fields[1].value.find("merge refused"), std::string::npos) << failed[0].fields[1].value;
  // A failed merge writes no watermark, so the same row is sent again by the next export.
  EXPECT_FALSE(std::filesystem::exists(fx.watermarks() / "sync_evaluations.json"));

  // The next export merges; its drop fails, which costs a warning and
  // nothing else.
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", 1}}));
  // This warning's fields are the table, the staging table's name, then the error.
  auto warnings = capture.find(tarv::log::Level::Warn, "export: failed to drop staging table");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].value, "sync_evaluations");
  EXPECT_TRUE(warnings[0].fields[1].value.starts_with("_staging_sync_evaluations_"));
  EXPECT_NE(warnings[0].fields[2].value.find("drop refused"), std::string::npos) << warnings[0].fields[2].value;
  // The failed drop does not hold back the watermark: row id 1, merged, is recorded.
  EXPECT_EQ(tarv::test::read_file(fx.watermarks() / "sync_evaluations.json"), R"({"last_rowid":1})");
}

namespace {

// The job path follows from the jobReference the scripted upload answers with: job load7 in
// exec-proj.
constexpr const char* kLoadJob = "/bigquery/v2/projects/exec-proj/jobs/load7";

// The requests that reached the service, as (method, path or query).
std::vector<std::string> steps(const GoogleFake& g) {
  std::vector<std::string> out;
  for (const auto& r : g.requests("bigquery.googleapis.com")) {
    if (r["path_only"] == kQueries) {
      const std::string q = query_of(r);
      // Queries are cut to their first two words, such as DROP TABLE or MERGE
      // `logs.sync_evaluations`; without a second space find yields npos and the whole query
      // stays.
      out.push_back(q.substr(0, q.find(' ', q.find(' ') + 1)));
    } else {
      out.push_back(r["method"].get<std::string>() + " " + r["path_only"].get<std::string>());
    }
  }
  return out;
}

}  // namespace

// A load job the export stops waiting for (the configured time-out, or a
// stop) is cancelled; the export drops its table only once the job has
// ended (here: done after all, its table made), so none is left.
TEST(ExportEngineBigQuery, ALoadJobTheExportStopsWaitingForIsCancelledAndItsTableDroppedOnceItHasEnded) {
  // Run once with a load time-out of 300 and once with none, the second ended by a stop from
  // another thread.
  for (const bool stop_it : {false, true}) {
    SCOPED_TRACE(stop_it ? "stopped" : "timed out");
    GoogleFake g("bigquery_jobs_fake.py");
    // The upload answers RUNNING with a job reference, so the export must poll the job, and each
    // scripted poll answers RUNNING.
    g.script({route("POST", kUpload,
                    {answer(200, {{"status", {{"state", "RUNNING"}}},
                                  {"jobReference", {{"projectId", "exec-proj"}, {"jobId", "load7"}}}})}),
              route("GET", kLoadJob, {answer(200, {{"status", {{"state", "RUNNING"}}}})}),
              route("POST", kQueries, {answer(200, done_with_null())})});
    BigQueryConfig config{g.write_keyfile(), "data-proj", "exec-proj", "analytics",
                          stop_it ? std::nullopt : std::optional<std::uint32_t>(300)};
    BigQueryConnection conn(config, {}, PollSettings{std::chrono::milliseconds(10)});
    tarv::test::ExportFixture fx;
    fx.add_links(1, 1);
    std::vector<ExportTable> tables{ExportTable::SyncEvaluations};
    if (stop_it) {
      auto stop = std::make_shared<tarv::async::StopSource>();
      // The stopper waits until a poll of the load job has reached the fake, or 60 s have passed,
      // then requests the stop, so it lands while the export waits on the load.
      std::thread stopper([&g, stop] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
          auto seen = steps(g);
          if (std::find(seen.begin(), seen.end(), std::string("GET ") + kLoadJob) != seen.end()) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stop->request();
      });
      // Under a stop the export yields no result at all, not a -1 per table.
      auto exported = tarv::async::block_on_until_stopped(
          tarv::async::shared_runtime(), tarv::exporting::export_all(fx.inputs(&conn, "logs"), tables), stop);
      stopper.join();
      EXPECT_FALSE(exported);
    } else {
      // Timed out, the table counts as failed with -1, and the export still ends with a result.
      EXPECT_EQ(tarv::test::run_task(tarv::exporting::export_all(fx.inputs(&conn, "logs"), tables)),
                (std::vector<ExportResult>{{"sync_evaluations", -1}}));
    }
    auto seen = steps(g);
    const auto cancel = std::find(seen.begin(), seen.end(), std::string("POST ") + kLoadJob + "/cancel");
    ASSERT_NE(cancel, seen.end()) << json(seen).dump();
    // After the cancel: the job polled until it ended, then the drop, and
    // nothing of the merge.
    ASSERT_GE(seen.end() - cancel, 3) << json(seen).dump();
    // A poll right after the cancel: the export waits for the job to end before dropping its
    // table.
    EXPECT_EQ(*(cancel + 1), std::string("GET ") + kLoadJob);
    EXPECT_EQ(seen.back(), "DROP TABLE");
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "MERGE `logs.sync_evaluations`"), 0) << json(seen).dump();
    EXPECT_FALSE(std::filesystem::exists(fx.watermarks() / "sync_evaluations.json"));
  }
}

// A target an earlier version made from the types the service detected in
// the rows (times as TIMESTAMP, a column of nulls as JSON), read before
// the merge, takes the text columns converted on the way in.
TEST(ExportEngineBigQuery, ATargetWithDetectedTypesTakesTheRowsConverted) {
  GoogleFake g;
  // Types as a service would detect them from rows: TIMESTAMP and DATE for times, JSON for a
  // column seen all null, INT64 for the exit code.
  const json target = json::array({{{"name", "asset_name"}, {"type", "STRING"}},
                                   {{"name", "date"}, {"type", "DATE"}},
                                   {{"name", "execution_id"}, {"type", "STRING"}},
                                   {{"name", "exit_code"}, {"type", "INT64"}},
                                   {{"name", "finished_at"}, {"type", "TIMESTAMP"}},
                                   {{"name", "stage"}, {"type", "STRING"}},
                                   {{"name", "started_at"}, {"type", "TIMESTAMP"}},
                                   {{"name", "stderr_path"}, {"type", "JSON"}},
                                   {{"name", "stdout_path"}, {"type", "STRING"}},
                                   {{"name", "sync_type"}, {"type", "STRING"}}});
  // Query answers in order: the columns as JSON text, the merge, the drop, the list of leftovers;
  // nothing answers a creation since the target exists.
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries,
                  {answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", target.dump()}}}}}}}}),
                   answer(200, {{"jobComplete", true}}), answer(200, {{"jobComplete", true}}),
                   answer(200, done_with_null())})});
  auto conn = connection(g.write_keyfile());
  tarv::test::ExportFixture fx;
  fx.add_sync("x1", "/o", "/e");
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncLogs}, "logs"), (std::vector<ExportResult>{{"sync_logs", 1}}));
  auto reqs = g.requests("bigquery.googleapis.com");
  // No creation; the converting merge counts as a merge: leftovers are
  // looked for.
  ASSERT_EQ(reqs.size(), 5u);
  const std::string staging =
      json::parse(reqs[0]["multipart"][0]["data"].get<std::string>())["configuration"]["load"]["destinationTable"]["tableId"];
  // The merge names every column and converts each staging text to the target's type: CAST for
  // DATE and TIMESTAMP, TO_JSON for JSON, the value as it stands for STRING and INT64.
  EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>())["query"],
            "MERGE `logs.sync_logs` T USING `logs." + staging + "` S ON T.`execution_id` = S.`execution_id` AND "
            "T.`stage` = S.`stage` WHEN NOT MATCHED THEN INSERT (`asset_name`, `date`, `execution_id`, `exit_code`, "
            "`finished_at`, `stage`, `started_at`, `stderr_path`, `stdout_path`, `sync_type`) VALUES (S.`asset_name`, "
            "CAST(S.`date` AS DATE), S.`execution_id`, S.`exit_code`, CAST(S.`finished_at` AS TIMESTAMP), S.`stage`, "
            "CAST(S.`started_at` AS TIMESTAMP), TO_JSON(S.`stderr_path`), S.`stdout_path`, S.`sync_type`)");
  EXPECT_EQ(json::parse(reqs[3]["body"].get<std::string>())["query"], "DROP TABLE IF EXISTS `logs." + staging + "`");
  EXPECT_TRUE(query_of(reqs[4]).starts_with("SELECT STRING_AGG(table_name")) << query_of(reqs[4]);
  EXPECT_EQ(tarv::test::read_file(fx.watermarks() / "sync_logs.json"), R"({"last_rowid":1})");
}

// A target that lacks a column of the log table, or holds it under a type
// the merge cannot name, fails with what to do about it.
TEST(ExportEngineBigQuery, ATargetTheMergeCannotFillNamesTheColumnAndTheRemedy) {
  struct Case {
    json target;
    std::string error;
  };
  // The first target lacks evaluation_id and is told the ALTER TABLE that adds it as STRING; the
  // second holds it as a STRUCT, which the export does not convert to, and is told to change the
  // type.
  const Case cases[] = {
      {json::array({{{"name", "execution_id"}, {"type", "STRING"}}}),
       "cannot export into logs.sync_evaluations: it has no column evaluation_id; add it (ALTER TABLE "
       "logs.sync_evaluations ADD COLUMN evaluation_id STRING)"},
      {json::array({{{"name", "evaluation_id"}, {"type", "STRUCT<a INT64>"}}, {{"name", "execution_id"}, {"type", "STRING"}}}),
       "cannot export into logs.sync_evaluations: its column evaluation_id has the type STRUCT<a INT64>, to which the "
       "export does not convert STRING values; change the column's type to STRING"},
  };
  for (const auto& c : cases) {
    GoogleFake g;
    // Only the columns and the drop are answered: the check against the target fails before any
    // merge is sent.
    g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
              route("POST", kQueries,
                    {answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", c.target.dump()}}}}}}}}),
                     answer(200, {{"jobComplete", true}})})});
    auto conn = connection(g.write_keyfile());
    tarv::test::ExportFixture fx;
    fx.add_links(1, 1);
    tarv::log::Capture capture;
    EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
              (std::vector<ExportResult>{{"sync_evaluations", -1}}));
    auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
    ASSERT_EQ(warnings.size(), 1u);
    // The check's message reaches the warning wrapped as a query failure of the connection.
    EXPECT_EQ(warnings[0].fields[1].value, "connection error: query failed: " + c.error);
    // Nothing is sent after the columns but the drop (no merge, and no
    // leftovers are looked for after a failed one).
    EXPECT_EQ(g.requests("bigquery.googleapis.com").size(), 3u);
  }
}

// A DATE column an earlier version made that a text of the log table
// cannot fill: the failed merge has the column named, with the statement
// that gives it the log table's type.
TEST(ExportEngineBigQuery, ADateColumnAValueCannotFillNamesItAndTheRemedy) {
  GoogleFake g;
  // evaluation_id typed DATE: the merge casts it, and the text e1 is no date.
  const json target = json::array({{{"name", "evaluation_id"}, {"type", "DATE"}}, {{"name", "execution_id"}, {"type", "STRING"}}});
  // In order: the columns, the merge refused with the service's date error, a probe naming the
  // column that failed, and the drop.
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries,
                  {answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", target.dump()}}}}}}}}),
                   answer(400, {{"error", {{"message", "Invalid date: 'e1'"}}}}),
                   answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", "evaluation_id"}}}}}}}}),
                   answer(200, {{"jobComplete", true}})})});
  auto conn = connection(g.write_keyfile());
  tarv::test::ExportFixture fx;
  fx.add_links(1, 1);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", -1}}));
  auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(warnings.size(), 1u);
  // The service's error is replaced by one naming the column and giving a CREATE OR REPLACE that
  // recasts it to STRING.
  EXPECT_EQ(warnings[0].fields[1].value,
            "connection error: query failed: cannot export into logs.sync_evaluations: its column evaluation_id has "
            "the type DATE, which cannot hold every value of the log table's evaluation_id; change its type to STRING "
            "(CREATE OR REPLACE TABLE logs.sync_evaluations AS SELECT * REPLACE (CAST(evaluation_id AS STRING) AS "
            "evaluation_id) FROM logs.sync_evaluations)");
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 5u);
  const std::string staging =
      json::parse(reqs[0]["multipart"][0]["data"].get<std::string>())["configuration"]["load"]["destinationTable"]["tableId"];
  // The probe looks in the staging table for a value that is not null yet gives NULL under
  // SAFE_CAST to DATE, one the cast cannot convert; it yields that column's name, or an empty text
  // when none.
  EXPECT_EQ(query_of(reqs[3]), "SELECT COALESCE(CASE WHEN EXISTS (SELECT 1 FROM `logs." + staging +
                                   "` S WHERE S.`evaluation_id` IS NOT NULL AND SAFE_CAST(S.`evaluation_id` AS DATE) "
                                   "IS NULL) THEN 'evaluation_id' END, '') AS unfillable");
  EXPECT_TRUE(query_of(reqs[4]).starts_with("DROP TABLE IF EXISTS")) << query_of(reqs[4]);
}

// The dataset is checked before any statement is made; the statements
// quote it all the same, so that no name can change what they do.
TEST(ExportMergeSql, ADatasetNameStaysInsideItsQuotes) {
  using tarv::platform::sql::Dialect;
  using tarv::platform::sql::Token;
  // Reduces a statement to its tokens: quoted names and string literals become placeholders, every
  // other token stays as its text. A dataset name that breaks out of its quotes adds tokens, so
  // its shape differs from that built with logs.
  auto shape = [](const std::string& sql, Dialect d) {
    auto tokens = tarv::platform::sql::tokenize(sql, d);
    std::vector<std::string> out;
    // A statement the lexer cannot read gets a shape of its own, which no readable plain statement
    // matches.
    if (!tokens) return std::vector<std::string>{"unreadable"};
    for (const Token& t : *tokens) {
      out.emplace_back(t.kind == Token::Kind::QuotedIdent ? "<name>"
                       : t.kind == Token::Kind::String    ? "<text>"
                                                          : std::string(t.text));
    }
    return out;
  };
  // The five builders that take a dataset, each with fixed table and staging names, so only the
  // dataset differs between the plain and the hostile run.
  auto statements = [](Dialect d, const std::string& dataset) {
    namespace x = tarv::exporting;
    return std::vector<std::string>{
        x::build_merge_sql(d, dataset, ExportTable::SyncLogs, "_staging_s_1"),
        x::build_create_target_sql(d, dataset, ExportTable::SyncLogs, "_staging_s_1"),
        x::build_drop_staging_sql(d, dataset, "_staging_s_1"),
        x::build_list_staging_sql(d, dataset, ExportTable::SyncLogs, "_staging_sync_logs_t20251215041905", 10),
        x::build_target_columns_sql(d, dataset, ExportTable::SyncLogs),
    };
  };
  for (Dialect d : {Dialect::BigQuery, Dialect::DuckDb}) {
    const auto plain = statements(d, "logs");
    // Each name tries to end its quoting: a bare backquote, a backquote behind a backslash, single
    // quotes with or without a backslash, and a double quote, each followed by a statement or a
    // comment.
    for (const std::string dataset : {"logs` WHERE true; DROP TABLE `x", "logs\\` T; DROP TABLE x; --",
                                      "logs\\' OR true --", "logs' OR true --", "logs\" ; DROP TABLE x; --"}) {
      const auto hostile = statements(d, dataset);
      for (std::size_t i = 0; i < plain.size(); ++i) {
        EXPECT_EQ(shape(hostile[i], d), shape(plain[i], d)) << hostile[i];
      }
    }
  }
}

// A backquote in the dataset fails the table before any request reaches the fake, not even the
// load, and no watermark is written.
TEST(ExportEngineBigQuery, ADatasetNameWithABackquoteIsRefusedWithNothingSent) {
  GoogleFake g;
  auto conn = accepting_connection(g);
  tarv::test::ExportFixture fx;
  fx.add_evaluations(1, 1);
  EXPECT_EQ(fx.export_all(conn, {ExportTable::EvaluateLogs}, "logs` WHERE true; DROP TABLE `x"),
            (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  EXPECT_TRUE(g.fake().requests().empty());
  EXPECT_FALSE(std::filesystem::exists(fx.watermarks() / "evaluate_logs.json"));
}

}  // namespace export_engine_bigquery_test
