#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/util/outside_text.hpp"
#include "runtime/warehouse/bigquery/connection.hpp"
#include "support/bigquery_fixture.hpp"

namespace warehouse_bigquery_test {

using namespace tarv::warehouse;
using namespace tarv::warehouse::bigquery;
using tarv::test::answer;
using tarv::test::GoogleFake;
using tarv::test::route;
using tarv::test::run_task;
using nlohmann::json;
namespace http = tarv::platform::http;

namespace {

constexpr const char* kQueries = "/bigquery/v2/projects/exec-proj/queries";

BigQueryConnection connection(const std::string& keyfile, std::optional<std::uint32_t> timeout_ms = std::nullopt,
                              http::Client client = {}) {
  BigQueryConfig config{keyfile, "data-proj", "exec-proj", "analytics", timeout_ms};
  return BigQueryConnection(config, std::move(client), PollSettings{std::chrono::milliseconds(10)});
}

const std::vector<Column> kColumns{{"a", ColumnType::Integer}, {"b", ColumnType::Text}, {"c", ColumnType::Real}};

json running(const std::string& job, const std::string& location = "EU") {
  return {{"jobComplete", false},
          {"jobReference", {{"projectId", "exec-proj"}, {"jobId", job}, {"location", location}}}};
}

}  // namespace

TEST(BigQueryConnection, QueryRequestGoesToTheJobProjectWithTheDataProjectAsDefault) {
  GoogleFake g;
  g.script({route("POST", kQueries, {answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", "42"}}}}}}}})})});
  auto conn = connection(g.write_keyfile());
  auto value = run_task(conn.query_scalar("SELECT 42"));
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, json("42"));
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "POST");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["body"],
            R"({"query":"SELECT 42","useLegacySql":false,"defaultDataset":{"projectId":"data-proj","datasetId":"analytics"}})");
  EXPECT_EQ(g.requests("oauth2.googleapis.com").size(), 1u);
}

TEST(BigQueryConnection, TimeoutKeyOnlyWhenConfigured) {
  BigQueryConfig config{std::nullopt, "p", std::nullopt, "d", 0};
  EXPECT_EQ(query_request_body(config, "x"),
            R"({"query":"x","useLegacySql":false,"defaultDataset":{"projectId":"p","datasetId":"d"},"timeoutMs":0})");
  config.timeout_ms.reset();
  EXPECT_EQ(json::parse(query_request_body(config, "x")).count("timeoutMs"), 0u);
}

TEST(BigQueryConnection, ProjectNamesArePercentEncodedInPaths) {
  GoogleFake g;
  g.script({route("POST", "/bigquery/v2/projects/my%20proj%2Fx/queries",
                  {answer(200, {{"rows", {{{"f", {{{"v", 1}}}}}}}})})});
  BigQueryConfig config{g.write_keyfile(), "data", "my proj/x", "d", std::nullopt};
  BigQueryConnection conn(config);
  auto value = run_task(conn.query_scalar("SELECT 1"));
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, json(1));
}

TEST(BigQueryConnection, QueryScalarResultShapes) {
  GoogleFake g;
  auto conn = connection(g.write_keyfile());
  struct Case {
    json response;
    std::optional<json> value;
    std::string error;  // prefix of the display text
  };
  const Case cases[] = {
      {answer(200, {{"rows", {{{"f", {{{"v", "a"}}, {{"v", "b"}}}}}, {{"f", {{{"v", "c"}}}}}}}}), json("a"), ""},
      {answer(200, {{"rows", {{{"f", {{{"v", nullptr}}}}}}}}), json(nullptr), ""},
      {answer(200, {{"rows", {{{"f", {{{"v", {{"k", 1}}}}}}}}}}), json({{"k", 1}}), ""},
      {answer(200, {{"kind", "bigquery#queryResponse"}}), std::nullopt, "query failed: query returned no rows"},
      {answer(200, {{"rows", json::array()}}), std::nullopt, "query failed: query returned no rows"},
      {answer(200, {{"rows", {{{"f", json::array()}}}}}), std::nullopt, "query failed: query returned no rows"},
      {answer(200, {{"rows", nullptr}}), std::nullopt, "query failed: query returned no rows"},
      {answer(200, {{"rows", {{{"x", 1}}}}}), std::nullopt,
       "http error: error decoding response body: missing field `f`"},
      {answer(200, {{"rows", {{{"f", {{{"w", 1}}}}}}}}), std::nullopt,
       "http error: error decoding response body: missing field `v`"},
      {json{{"status", 200}, {"body", "not json"}}, std::nullopt, "http error: error decoding response body: "},
      // An error answer of the service is an error, never "no rows".
      {answer(400, {{"error", {{"message", "Syntax error"}}}}), std::nullopt,
       R"(query failed: query_scalar failed: {"error": {"message": "Syntax error"}})"},
  };
  for (const auto& c : cases) {
    g.script({route("POST", kQueries, {c.response})});
    auto value = run_task(conn.query_scalar("SELECT 1"));
    if (c.value) {
      ASSERT_TRUE(value) << c.response.dump() << ": " << value.error().display();
      EXPECT_EQ(*value, *c.value);
    } else {
      ASSERT_FALSE(value) << c.response.dump();
      EXPECT_EQ(value.error().display().rfind(c.error, 0), 0u) << value.error().display();
    }
  }
}

TEST(BigQueryConnection, ExecuteSqlAnswers) {
  GoogleFake g;
  auto conn = connection(g.write_keyfile());
  struct Case {
    json response;
    std::string error;  // "" = success
  };
  const Case cases[] = {
      {answer(200, {{"jobComplete", true}}), ""},
      {answer(200, {{"errors", json::array()}}), ""},
      {answer(200, {{"errors", {{{"message", "first"}}, {{"message", "second"}}}}}),
       "query failed: execute_sql error: first"},
      {answer(400, {{"error", {{"code", 400}}}}), R"(query failed: execute_sql failed: {"error": {"code": 400}})"},
      {json{{"status", 503}, {"body", "busy"}}, "query failed: execute_sql failed: busy"},
  };
  for (const auto& c : cases) {
    g.script({route("POST", kQueries, {c.response})});
    auto done = run_task(conn.execute_sql("DELETE FROM t WHERE true"));
    if (c.error.empty()) {
      EXPECT_TRUE(done) << done.error().display();
    } else {
      ASSERT_FALSE(done) << c.response.dump();
      EXPECT_EQ(done.error().display(), c.error);
    }
  }
}

// What the service (or whoever answers for it) says is quoted as data:
// escaped, bounded, and without the bearer token should it echo it.
TEST(BigQueryConnection, AnswersAreQuotedAsData) {
  GoogleFake g;
  auto conn = connection(g.write_keyfile());
  const std::string prefix = "query failed: execute_sql failed: ";
  struct Case {
    json response;
    std::string error;
  };
  const Case cases[] = {
      {json{{"status", 401}, {"body", "denied for Bearer ya29.SECRET-TOKEN\n\x1b[2J<!channel>\n"}},
       prefix + "denied for Bearer [redacted]\\n\\u001b[2J<!channel>"},
      {answer(200, {{"errors", {{{"message", "bad\r\x1b]0;owned\x07 ya29.SECRET-TOKEN"}}}}}),
       "query failed: execute_sql error: bad\\r\\u001b]0;owned\\u0007 [redacted]"},
  };
  for (const auto& c : cases) {
    g.script({route("POST", kQueries, {c.response})}, "ya29.SECRET-TOKEN");
    auto done = run_task(conn.execute_sql("DELETE FROM t WHERE true"));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().display(), c.error);
  }
  g.script({route("POST", kQueries, {json{{"status", 500}, {"body", "<"}, {"repeat", 2'000'000}}})});
  auto done = run_task(conn.execute_sql("DELETE FROM t WHERE true"));
  ASSERT_FALSE(done);
  const std::string text = done.error().display();
  EXPECT_EQ(text.rfind(prefix + "<<<", 0), 0u);
  EXPECT_LE(text.size(), prefix.size() + tarv::util::kQuotedAnswerBytes);
  EXPECT_NE(text.find(" bytes cut]... "), std::string::npos);
}

TEST(BigQueryConnection, IncompleteQueryIsPolledToCompletion) {
  GoogleFake g;
  g.script({route("POST", kQueries, {answer(200, running("job 1"))}),
            route("GET", std::string(kQueries) + "/job%201",
                  {answer(200, running("job 1")),
                   answer(200, {{"jobComplete", true}, {"rows", {{{"f", {{{"v", "7"}}}}}}}})})});
  auto conn = connection(g.write_keyfile());
  auto value = run_task(conn.query_scalar("SELECT 7"));
  ASSERT_TRUE(value) << value.error().display();
  EXPECT_EQ(*value, json("7"));
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(reqs[i]["method"], "GET");
    EXPECT_EQ(reqs[i]["path_only"], std::string(kQueries) + "/job%201");
    EXPECT_EQ(reqs[i]["query"]["location"], json::array({"EU"}));
    EXPECT_EQ(reqs[i]["headers"]["authorization"], "Bearer tok-1");
  }
  // One token for the whole operation.
  EXPECT_EQ(g.requests("oauth2.googleapis.com").size(), 1u);
}

TEST(BigQueryConnection, IncompleteStatementThatFailsIsAnError) {
  GoogleFake g;
  g.script({route("POST", kQueries, {answer(200, running("j2"))}),
            route("GET", std::string(kQueries) + "/j2",
                  {answer(400, {{"error", {{"message", "Division by zero"}}}})})});
  auto conn = connection(g.write_keyfile());
  auto done = run_task(conn.execute_sql("INSERT INTO t SELECT 1/0"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(),
            R"(query failed: execute_sql failed: {"error": {"message": "Division by zero"}})");
  // A completed answer that reports errors fails too.
  g.script({route("POST", kQueries, {answer(200, running("j3"))}),
            route("GET", std::string(kQueries) + "/j3",
                  {answer(200, {{"jobComplete", true}, {"errors", {{{"message", "late failure"}}}}})})});
  auto late = run_task(conn.execute_sql("UPDATE t SET a = 1 WHERE true"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().display(), "query failed: execute_sql error: late failure");
}

TEST(BigQueryConnection, PollingStopsAtTheConfiguredTimeout) {
  GoogleFake g;
  g.script({route("POST", kQueries, {answer(200, running("slow"))}),
            route("GET", std::string(kQueries) + "/slow", {answer(200, running("slow"))})});
  auto conn = connection(g.write_keyfile(), 200);
  auto start = std::chrono::steady_clock::now();
  auto done = run_task(conn.execute_sql("SELECT 1"));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().display(), "query failed: job slow did not complete within 200 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The service-side wait of each poll never exceeds what is left.
  for (auto& r : g.requests("bigquery.googleapis.com")) {
    if (r["method"] == "GET") {
      EXPECT_LE(std::stoi(r["query"]["timeoutMs"][0].get<std::string>()), 200);
    }
  }
  // An incomplete answer that names no job cannot be waited for.
  g.script({route("POST", kQueries, {answer(200, {{"jobComplete", false}})})});
  auto orphan = run_task(conn.query_scalar("SELECT 1"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, ConnectionError::Code::Query);
}

TEST(BigQueryConnection, RequestTimeOutIsAnHttpError) {
  GoogleFake g;
  g.script({route("POST", kQueries, {{{"status", 200}, {"json", json::object()}, {"delay_ms", 3000}}})});
  auto conn = connection(g.write_keyfile(), std::nullopt,
                         http::Client(http::ClientOptions{std::chrono::seconds(2), std::chrono::milliseconds(300)}));
  auto value = run_task(conn.query_scalar("SELECT 1"));
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().code, ConnectionError::Code::Http);
  EXPECT_NE(value.error().display().find("timed out"), std::string::npos) << value.error().display();
}

TEST(BigQueryConnection, LoadSendsTheFileAndWaitsForTheJob) {
  GoogleFake g;
  std::string upload = "/upload/bigquery/v2/projects/exec-proj/jobs";
  g.script({route("POST", upload,
                  {answer(200, {{"status", {{"state", "RUNNING"}}},
                                {"jobReference", {{"projectId", "exec-proj"}, {"jobId", "load1"}, {"location", "US"}}}})}),
            route("GET", "/bigquery/v2/projects/exec-proj/jobs/load1",
                  {answer(200, {{"status", {{"state", "RUNNING"}}}}), answer(200, {{"status", {{"state", "DONE"}}}})})});
  auto conn = connection(g.write_keyfile());
  std::string rows = "{\"a\":1}\n{\"a\":\"\xc3\xa9\"}\n";
  tarv::test::write_file(g.dir() / "rows.jsonl", rows);
  auto done = run_task(conn.load_jsonl("logs", "_staging_x", g.dir() / "rows.jsonl", kColumns));
  ASSERT_TRUE(done) << done.error().display();
  auto reqs = g.requests("bigquery.googleapis.com");
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"], upload + "?uploadType=multipart");
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer tok-1");
  const auto& parts = reqs[0]["multipart"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["name"], "metadata");
  EXPECT_EQ(parts[0]["content_type"], "application/json");
  EXPECT_TRUE(parts[0]["filename"].is_null());
  EXPECT_EQ(parts[0]["data"],
            R"({"configuration":{"load":{"destinationTable":{"datasetId":"logs","projectId":"data-proj",)"
            R"("tableId":"_staging_x"},"schema":{"fields":[{"mode":"NULLABLE","name":"a","type":"INT64"},)"
            R"({"mode":"NULLABLE","name":"b","type":"STRING"},{"mode":"NULLABLE","name":"c","type":"FLOAT64"}]},)"
            R"("sourceFormat":"NEWLINE_DELIMITED_JSON","writeDisposition":"WRITE_TRUNCATE"}}})");
  EXPECT_EQ(parts[1]["name"], "data");
  EXPECT_EQ(parts[1]["content_type"], "application/octet-stream");
  EXPECT_EQ(parts[1]["data"], rows);
  EXPECT_EQ(reqs[2]["path"], "/bigquery/v2/projects/exec-proj/jobs/load1?location=US");
}

TEST(BigQueryConnection, LoadJobFailures) {
  GoogleFake g;
  auto conn = connection(g.write_keyfile());
  tarv::test::write_file(g.dir() / "rows.jsonl", "{}\n");
  std::string upload = "/upload/bigquery/v2/projects/exec-proj/jobs";
  json ref = {{"jobId", "l2"}};
  struct Case {
    std::vector<json> routes;
    std::string error;
  };
  const Case cases[] = {
      {{route("POST", upload, {answer(200, {{"status", {{"state", "DONE"}, {"errorResult", {{"message", "bad row"}}}}}})})},
       "query failed: load job failed: bad row"},
      {{route("POST", upload, {answer(200, {{"status", {{"state", "PENDING"}}}, {"jobReference", ref}})}),
        route("GET", "/bigquery/v2/projects/exec-proj/jobs/l2",
              {answer(200, {{"status", {{"state", "DONE"}, {"errorResult", {{"message", "schema mismatch"}}}}}})})},
       "query failed: load job failed: schema mismatch"},
      {{route("POST", upload, {answer(403, {{"error", {{"message", "denied"}}}})})},
       R"(query failed: load_jsonl failed: {"error": {"message": "denied"}})"},
      {{route("POST", upload, {answer(200, {{"status", {{"state", "RUNNING"}}}})})},
       "query failed: load_jsonl failed: the load job is not done and its answer names no job"},
  };
  for (const auto& c : cases) {
    g.script(c.routes);
    auto done = run_task(conn.load_jsonl("d", "t", g.dir() / "rows.jsonl", kColumns));
    ASSERT_FALSE(done) << c.error;
    EXPECT_EQ(done.error().display(), c.error);
  }
}

TEST(BigQueryConnection, LoadReadsTheFileOnlyAfterTheToken) {
  GoogleFake g;
  g.script({});
  auto conn = connection(g.write_keyfile());
  auto missing = run_task(conn.load_jsonl("d", "t", g.dir() / "absent.jsonl", kColumns));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(),
            "query failed: cannot read JSONL file: No such file or directory (os error 2)");
  EXPECT_EQ(g.requests("oauth2.googleapis.com").size(), 1u);
  EXPECT_TRUE(g.requests("bigquery.googleapis.com").empty());
  // A token failure is reported first.
  auto no_key = connection((g.dir() / "no-key.json").string());
  auto failed = run_task(no_key.load_jsonl("d", "t", g.dir() / "absent.jsonl", kColumns));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, ConnectionError::Code::Auth);
}

TEST(BigQueryConnection, EveryOperationAsksForItsOwnToken) {
  GoogleFake g;
  g.script({route("POST", kQueries, {answer(200, {{"rows", {{{"f", {{{"v", 1}}}}}}}})})});
  auto conn = connection(g.write_keyfile());
  ASSERT_TRUE(run_task(conn.query_scalar("SELECT 1")));
  ASSERT_TRUE(run_task(conn.execute_sql("SELECT 1")));
  EXPECT_EQ(g.requests("oauth2.googleapis.com").size(), 2u);
}

TEST(BigQueryConnection, FreshnessSql) {
  BigQueryConnection conn(BigQueryConfig{std::nullopt, "p", std::nullopt, "default_ds", std::nullopt});
  struct Case {
    std::string table;
    std::optional<std::string> column;
    std::string sql;
  };
  const Case cases[] = {
      {"analytics.orders", "updated_at", "SELECT MAX(`updated_at`) FROM `analytics.orders`"},
      // BigQuery reads a backslash in a quoted name as an escape: a
      // backtick or backslash of the name gets one before it.
      {"a`b.c", "x`y", "SELECT MAX(`x\\`y`) FROM `a\\`b.c`"},
      {"analytics.orders", "a\\` ) FROM d.t; DELETE FROM d.t; SELECT MAX(1) FROM (SELECT 1 AS z) --",
       "SELECT MAX(`a\\\\\\` ) FROM d.t; DELETE FROM d.t; SELECT MAX(1) FROM (SELECT 1 AS z) --`) FROM "
       "`analytics.orders`"},
      {"back\\slash", "c\\", "SELECT MAX(`c\\\\`) FROM `back\\\\slash`"},
      {"analytics.orders", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `analytics`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'orders'"},
      {"a.b.c", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `a`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'b.c'"},
      {"d`s.o'r\\ders", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `d\\`s`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = "
       "'o\\'r\\\\ders'"},
      {"orders", std::nullopt,
       "SELECT MAX(last_modified_time) FROM `default_ds`.INFORMATION_SCHEMA.PARTITIONS WHERE table_name = 'orders'"},
  };
  for (const auto& c : cases) EXPECT_EQ(conn.freshness_sql(c.table, c.column).value(), c.sql);
  EXPECT_EQ(conn.sql_dialect(), tarv::platform::sql::Dialect::BigQuery);
  EXPECT_FALSE(conn.max_concurrency());
}

}  // namespace warehouse_bigquery_test
