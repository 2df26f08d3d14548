// The export engine against the BigQuery fake: the load of the staging
// table, the statements sent, and a dataset name that is refused.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "runtime/export/merge_sql.hpp"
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

constexpr const char* kQueries = "/bigquery/v2/projects/exec-proj/queries";
constexpr const char* kUpload = "/upload/bigquery/v2/projects/exec-proj/jobs";

BigQueryConnection connection(const std::string& keyfile) {
  BigQueryConfig config{keyfile, "data-proj", "exec-proj", "analytics", std::nullopt};
  return BigQueryConnection(config, {}, PollSettings{std::chrono::milliseconds(10)});
}

// A connection whose loads finish at once and whose statements succeed.
BigQueryConnection accepting_connection(GoogleFake& g) {
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries, {answer(200, {{"jobComplete", true}})})});
  return connection(g.write_keyfile());
}

}  // namespace

TEST(ExportMergeSql, PerDialect) {
  using tarv::platform::sql::Dialect;
  EXPECT_EQ(tarv::exporting::build_merge_sql(Dialect::BigQuery, "logs", ExportTable::SyncLogs, "_staging_s_1"),
            "MERGE `logs.sync_logs` T USING `logs._staging_s_1` S ON T.`execution_id` = S.`execution_id` "
            "AND T.`stage` = S.`stage` WHEN NOT MATCHED THEN INSERT ROW");
  EXPECT_EQ(tarv::exporting::build_merge_sql(Dialect::DuckDb, "logs", ExportTable::EvaluateLogs, "_staging_e_1"),
            "INSERT INTO \"logs\".\"evaluate_logs\" BY NAME SELECT * FROM \"logs\".\"_staging_e_1\" S "
            "WHERE NOT EXISTS (SELECT 1 FROM \"logs\".\"evaluate_logs\" T WHERE T.\"evaluation_id\" = "
            "S.\"evaluation_id\" AND T.\"condition_name\" = S.\"condition_name\")");
  EXPECT_EQ(
      tarv::exporting::build_create_target_sql(Dialect::BigQuery, "logs", ExportTable::SyncEvaluations, "_staging_l_1"),
      "CREATE TABLE IF NOT EXISTS `logs.sync_evaluations` AS SELECT * FROM `logs._staging_l_1` LIMIT 0");
  EXPECT_EQ(tarv::exporting::build_drop_staging_sql(Dialect::BigQuery, "logs", "_staging_l_1"),
            "DROP TABLE IF EXISTS `logs._staging_l_1`");
  EXPECT_EQ(tarv::exporting::build_drop_staging_sql(Dialect::DuckDb, "logs", "_staging_l_1"),
            "DROP TABLE IF EXISTS \"logs\".\"_staging_l_1\"");
}

TEST(ExportMergeSql, EveryCallStagesIntoATableOfItsOwn) {
  const std::regex shape("_staging_sync_logs_[0-9a-f]{16}");
  std::set<std::string> names;
  for (int i = 0; i < 50; ++i) {
    const std::string name = tarv::exporting::staging_table(ExportTable::SyncLogs);
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 50u);
}

TEST(ExportEngineBigQuery, LoadsItsStagingTableThenCreatesMergesAndDropsIt) {
  GoogleFake g;
  auto conn = accepting_connection(g);
  tarv::test::ExportFixture fx;
  fx.add_links(1, 2);
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", 2}}));
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0]["path"], std::string(kUpload) + "?uploadType=multipart");
  const auto& parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 2u);
  const json load = json::parse(parts[0]["data"].get<std::string>());
  const std::string staging = load["configuration"]["load"]["destinationTable"]["tableId"];
  EXPECT_TRUE(std::regex_match(staging, std::regex("_staging_sync_evaluations_[0-9a-f]{16}"))) << staging;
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
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["query"],
            "CREATE TABLE IF NOT EXISTS `logs.sync_evaluations` AS SELECT * FROM `logs." + staging + "` LIMIT 0");
  EXPECT_EQ(json::parse(reqs[2]["body"].get<std::string>())["query"],
            "MERGE `logs.sync_evaluations` T USING `logs." + staging + "` S ON "
            "T.`execution_id` = S.`execution_id` AND T.`evaluation_id` = S.`evaluation_id` "
            "WHEN NOT MATCHED THEN INSERT ROW");
  EXPECT_EQ(json::parse(reqs[3]["body"].get<std::string>())["query"], "DROP TABLE IF EXISTS `logs." + staging + "`");
  EXPECT_EQ(tarv::test::read_file(fx.watermarks() / "sync_evaluations.json"), R"({"last_rowid":2})");
}

TEST(ExportEngineBigQuery, AFailedMergeStillDropsTheStagingTableAndAFailedDropOnlyWarns) {
  GoogleFake g;
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries,
                  {answer(200, {{"jobComplete", true}}), answer(400, {{"error", {{"message", "merge refused"}}}}),
                   answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", "null"}}}}}}}}),
                   answer(200, {{"jobComplete", true}}), answer(200, {{"jobComplete", true}}),
                   answer(200, {{"jobComplete", true}}), answer(400, {{"error", {{"message", "drop refused"}}}})})});
  auto conn = connection(g.write_keyfile());
  tarv::test::ExportFixture fx;
  fx.add_links(1, 1);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", -1}}));
  // The failed merge has the target's columns looked up; they give nothing
  // to convert, so the merge's failure stands.
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(json::parse(reqs[3]["body"].get<std::string>())["query"],
            "SELECT TO_JSON_STRING(ARRAY_AGG(STRUCT(column_name AS name, data_type AS type) ORDER BY ordinal_position)) "
            "FROM `logs`.INFORMATION_SCHEMA.COLUMNS WHERE table_name = 'sync_evaluations'");
  EXPECT_EQ(json::parse(reqs[4]["body"].get<std::string>())["query"].get<std::string>().rfind("DROP TABLE IF EXISTS", 0),
            0u);
  auto failed = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].fields[1].value.find("merge refused"), std::string::npos) << failed[0].fields[1].value;
  EXPECT_FALSE(std::filesystem::exists(fx.watermarks() / "sync_evaluations.json"));

  // The next export merges; its drop fails, which costs a warning and
  // nothing else.
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
            (std::vector<ExportResult>{{"sync_evaluations", 1}}));
  auto warnings = capture.find(tarv::log::Level::Warn, "export: failed to drop staging table");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].value, "sync_evaluations");
  EXPECT_TRUE(warnings[0].fields[1].value.starts_with("_staging_sync_evaluations_"));
  EXPECT_NE(warnings[0].fields[2].value.find("drop refused"), std::string::npos) << warnings[0].fields[2].value;
  EXPECT_EQ(tarv::test::read_file(fx.watermarks() / "sync_evaluations.json"), R"({"last_rowid":1})");
}

// A target an earlier version made from the types the service detected in
// the rows (times as TIMESTAMP, a column of nulls as JSON) refuses the
// merge of text columns: the merge runs again converting them on the way in.
TEST(ExportEngineBigQuery, ATargetWithDetectedTypesTakesTheRowsConverted) {
  GoogleFake g;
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
  g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
            route("POST", kQueries,
                  {answer(200, {{"jobComplete", true}}),
                   answer(400, {{"error", {{"message", "Value of type STRING cannot be assigned to T.started_at"}}}}),
                   answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", target.dump()}}}}}}}}),
                   answer(200, {{"jobComplete", true}}), answer(200, {{"jobComplete", true}})})});
  auto conn = connection(g.write_keyfile());
  tarv::test::ExportFixture fx;
  fx.add_sync("x1", "/o", "/e");
  EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncLogs}, "logs"), (std::vector<ExportResult>{{"sync_logs", 1}}));
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 6u);
  const std::string staging =
      json::parse(reqs[0]["multipart"][0]["data"].get<std::string>())["configuration"]["load"]["destinationTable"]["tableId"];
  EXPECT_EQ(json::parse(reqs[4]["body"].get<std::string>())["query"],
            "MERGE `logs.sync_logs` T USING `logs." + staging + "` S ON T.`execution_id` = S.`execution_id` AND "
            "T.`stage` = S.`stage` WHEN NOT MATCHED THEN INSERT (`asset_name`, `date`, `execution_id`, `exit_code`, "
            "`finished_at`, `stage`, `started_at`, `stderr_path`, `stdout_path`, `sync_type`) VALUES (S.`asset_name`, "
            "CAST(S.`date` AS DATE), S.`execution_id`, S.`exit_code`, CAST(S.`finished_at` AS TIMESTAMP), S.`stage`, "
            "CAST(S.`started_at` AS TIMESTAMP), TO_JSON(S.`stderr_path`), S.`stdout_path`, S.`sync_type`)");
  EXPECT_EQ(json::parse(reqs[5]["body"].get<std::string>())["query"], "DROP TABLE IF EXISTS `logs." + staging + "`");
  EXPECT_EQ(tarv::test::read_file(fx.watermarks() / "sync_logs.json"), R"({"last_rowid":1})");
}

// A target that lacks a column of the log table, or holds it under a type
// the merge cannot name, fails with what to do about it.
TEST(ExportEngineBigQuery, ATargetTheMergeCannotFillNamesTheColumnAndTheRemedy) {
  struct Case {
    json target;
    std::string error;
  };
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
    g.script({route("POST", kUpload, {answer(200, {{"status", {{"state", "DONE"}}}})}),
              route("POST", kQueries,
                    {answer(200, {{"jobComplete", true}}), answer(400, {{"error", {{"message", "refused"}}}}),
                     answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", c.target.dump()}}}}}}}}),
                     answer(200, {{"jobComplete", true}})})});
    auto conn = connection(g.write_keyfile());
    tarv::test::ExportFixture fx;
    fx.add_links(1, 1);
    tarv::log::Capture capture;
    EXPECT_EQ(fx.export_all(conn, {ExportTable::SyncEvaluations}, "logs"),
              (std::vector<ExportResult>{{"sync_evaluations", -1}}));
    auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields[1].value, "connection error: query failed: " + c.error);
    // Nothing more is sent but the drop.
    EXPECT_EQ(g.requests("bigquery.googleapis.com").size(), 5u);
  }
}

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
