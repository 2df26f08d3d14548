#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/async/runtime.hpp"
#include "runtime/evaluate/freshness.hpp"
#include "runtime/kind/connection/resolved.hpp"
#include "runtime/warehouse/connect.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/signals.hpp"

namespace warehouse_duckdb_test {

using tarv::Expected;
using tarv::async::Task;
using tarv::warehouse::Column;
using tarv::warehouse::ColumnType;
using tarv::warehouse::ConnectionError;
using tarv::warehouse::duckdb::DuckDbConnection;
using tarv::warehouse::duckdb::first_scalar;
using tarv::test::signal_action;
using tarv::test::SignalDisposition;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string current_path_var() {
  const char* p = ::getenv("PATH");
  return p ? p : "/usr/bin:/bin";
}

template <class T>
Task<std::optional<T>> wrap(Task<T> task) {
  T value = co_await std::move(task);
  co_return std::optional<T>(std::move(value));
}

// Drives one operation to its end on a private event loop.
template <class T>
T await(Task<T> task) {
  boost::asio::io_context ctx;
  auto f = boost::asio::co_spawn(ctx, wrap(std::move(task)), boost::asio::use_future);
  ctx.run();
  return std::move(*f.get());
}

const std::vector<Column> kIdTs{{"id", ColumnType::Integer}, {"ts", ColumnType::Text}};

std::string error_of(const Expected<json, ConnectionError>& r) { return r ? "<ok " + r->dump() + ">" : r.error().display(); }
std::string error_of(const Expected<void, ConnectionError>& r) { return r ? "<ok>" : r.error().display(); }

// Tests against the duckdb stand-in and a real database file.
class DuckDbTool : public ::testing::Test {
 protected:
  DuckDbTool() : path_("PATH", (std::string(TARV_SOURCE_DIR) + "/tools/bin:" + current_path_var()).c_str()), db_((dir_ / "warehouse.duckdb").string()) {}

  tarv::test::TempDir dir_;
  tarv::test::ScopedEnv path_;
  DuckDbConnection db_;
};

// Tests against a fake "duckdb" script in an otherwise empty PATH entry.
class FakeTool : public ::testing::Test {
 protected:
  FakeTool() : path_("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str()), db_("db.duckdb") {}

  void fake(const std::string& body) {
    tarv::test::write_file(dir_ / "bin" / "duckdb", "#!/bin/sh\n" + body);
    fs::permissions(dir_ / "bin" / "duckdb", fs::perms::owner_all);
  }

  tarv::test::TempDir dir_;
  tarv::test::ScopedEnv path_;
  DuckDbConnection db_;
};

}  // namespace

TEST(DuckDbConnection, FreshnessSqlQuotesEachIdentifierWhole) {
  DuckDbConnection db("x.duckdb");
  struct Case {
    std::string table, column, sql;
  };
  auto text = [](const std::string& quoted_column, const std::string& quoted_table) {
    const std::string max = "MAX(" + quoted_column + ")";
    return "SELECT COALESCE(strftime(make_timestamp(epoch_us(" + max + ")), '%Y-%m-%dT%H:%M:%SZ'), CAST(" + max +
           " AS VARCHAR)) FROM " + quoted_table;
  };
  const Case cases[] = {
      {"events", "ts", text("\"ts\"", "\"events\"")},
      {"main.events", "updated at", text("\"updated at\"", "\"main.events\"")},
      {"we\"ird", "c\"ol", text("\"c\"\"ol\"", "\"we\"\"ird\"")},
      {"t", "", text("\"\"", "\"t\"")},
  };
  for (const auto& c : cases) EXPECT_EQ(db.freshness_sql(c.table, c.column).value(), c.sql);

  auto none = db.freshness_sql("events", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "query failed: DuckDB does not support metadata-based freshness; specify a column");
  EXPECT_EQ(db.max_concurrency(), 1u);
  EXPECT_EQ(db.sql_dialect(), tarv::platform::sql::Dialect::DuckDb);
}

TEST(DuckDbConnection, ScalarOfJsonOutput) {
  struct Case {
    std::string output;
    std::optional<json> value;  // none: an error
    std::string error;
  };
  const Case cases[] = {
      {"[{\"b\":1,\"a\":2}]\n", json(2), ""},
      {"[{\"b\":1,\"B\":\"upper first\"}]", json("upper first"), ""},
      {"[{\"x\":null}]", json(nullptr), ""},
      {"[{\"x\":[1,{\"y\":true}]},\n{\"x\":5}]", json::parse("[1,{\"y\":true}]"), ""},
      {"[{\"x\":1.5}]", json(1.5), ""},
      {"", std::nullopt, "query failed: query returned no rows"},
      {" \n\t ", std::nullopt, "query failed: query returned no rows"},
      {"[]", std::nullopt, "query failed: query returned no rows"},
      {"[{}]", std::nullopt, "query failed: query returned no columns"},
      {"{\"a\":1}", std::nullopt, "query failed: failed to parse JSON output: invalid type: object, expected an array of row objects"},
      {"[1]", std::nullopt, "query failed: failed to parse JSON output: invalid type: number, expected a row object"},
      {"[{},5]", std::nullopt, "query failed: failed to parse JSON output: invalid type: number, expected a row object"},
      // Only the first row is kept, but every row is checked.
      {"[{\"a\":1,\"a\":{\"k\":[2,[3]]}},{\"a\":[4]},{\"z\":{\"y\":5}}]", json::parse("{\"k\":[2,[3]]}"), ""},
      {"[{\"a\":1},{\"a\":[4]},[]]", std::nullopt,
       "query failed: failed to parse JSON output: invalid type: array, expected a row object"},
      {"[{\"a\":1},{\"a\":{\"b\":[]}},\"x\"]", std::nullopt,
       "query failed: failed to parse JSON output: invalid type: string, expected a row object"},
      {"[{\"a\":1}] 2", std::nullopt, ""},  // trailing text: the reader's error
  };
  for (const auto& c : cases) {
    auto r = first_scalar(c.output);
    if (c.value) {
      ASSERT_TRUE(r) << c.output << ": " << r.error().display();
      EXPECT_EQ(*r, *c.value) << c.output;
    } else if (c.error.empty()) {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().display().rfind("query failed: failed to parse JSON output: parse error", 0), 0u)
          << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.output;
      EXPECT_EQ(r.error().display(), c.error) << c.output;
    }
  }
  auto bad = first_scalar("[{\"a\":1}");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("query failed: failed to parse JSON output: parse error", 0), 0u)
      << bad.error().display();
}

TEST_F(DuckDbTool, StatementsAndScalarsOnARealDatabase) {
  // Spaces, quotes, semicolons and line breaks reach the tool as one argument.
  std::string setup =
      "CREATE TABLE \"odd; name\" (id INTEGER, note VARCHAR);\n"
      "INSERT INTO \"odd; name\" VALUES (1, 'it''s; \"quoted\" $HOME `x`\nsecond line');";
  auto made = await(db_.execute_sql(setup));
  ASSERT_TRUE(made) << error_of(made);

  auto note = await(db_.query_scalar("SELECT note FROM \"odd; name\" WHERE id = 1"));
  ASSERT_TRUE(note) << error_of(note);
  EXPECT_EQ(*note, json("it's; \"quoted\" $HOME `x`\nsecond line"));

  // Not the first column: the member whose name sorts first.
  auto ba = await(db_.query_scalar("SELECT 1 AS b, 2 AS a"));
  ASSERT_TRUE(ba) << error_of(ba);
  EXPECT_EQ(*ba, json(2));

  auto none = await(db_.query_scalar("SELECT id FROM \"odd; name\" WHERE id > 1"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "query failed: query returned no rows");
}

// Whatever its first character, the text reaches DuckDB as SQL.
TEST_F(DuckDbTool, SqlBeginningWithADashIsSql) {
  auto made = await(db_.execute_sql("-- the table\nCREATE TABLE t AS SELECT -1 AS v"));
  ASSERT_TRUE(made) << error_of(made);
  for (const char* sql : {"--\nSELECT v FROM t", "-- -json\r\nSELECT v FROM t", "--c\rFROM t"}) {
    auto v = await(db_.query_scalar(sql));
    ASSERT_TRUE(v) << sql << ": " << error_of(v);
    EXPECT_EQ(*v, json(-1)) << sql;
  }
}

TEST_F(DuckDbTool, FailureCarriesTheToolsStandardError) {
  auto r = await(db_.query_scalar("SELECT * FROM missing_table"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ConnectionError::Code::Query);
  EXPECT_NE(r.error().detail.find("missing_table"), std::string::npos) << r.error().detail;
}

TEST_F(DuckDbTool, LoadJsonlAndFreshness) {
  fs::path file = dir_ / "it's here" / "rows.jsonl";
  tarv::test::write_file(file,
                         "{\"id\":1,\"ts\":\"2024-03-01T10:00:00+02:00\"}\n"
                         "{\"id\":2,\"ts\":\"2024-02-01T00:00:00Z\"}\n");
  auto loaded = await(db_.load_jsonl("main", "_staging_x", file, kIdTs));
  ASSERT_TRUE(loaded) << error_of(loaded);
  auto count = await(db_.query_scalar("SELECT count(*) AS n FROM main._staging_x"));
  ASSERT_TRUE(count) << error_of(count);
  EXPECT_EQ(*count, json(2));

  // Empty dataset: the table alone, whose name may hold a dot and quotes.
  loaded = await(db_.load_jsonl("", "ev.\"x\"", file, kIdTs));
  ASSERT_TRUE(loaded) << error_of(loaded);
  auto typed = await(db_.execute_sql(
      "CREATE OR REPLACE TABLE \"ev.\"\"x\"\"\" AS SELECT id, ts::TIMESTAMPTZ AS ts FROM \"ev.\"\"x\"\"\""));
  ASSERT_TRUE(typed) << error_of(typed);
  auto sql = db_.freshness_sql("ev.\"x\"", std::string("ts"));
  ASSERT_TRUE(sql);
  auto fresh = await(db_.query_scalar(*sql));
  ASSERT_TRUE(fresh) << error_of(fresh);
  EXPECT_EQ(*fresh, json("2024-03-01T08:00:00Z"));

  // The schema is not created for the load.
  auto missing = await(db_.load_jsonl("no_such_schema", "t", file, kIdTs));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ConnectionError::Code::Query);
}

// The tool takes its session time zone from the host's TZ; a freshness
// query yields the same UTC time under every zone, from a TIMESTAMP (read
// as UTC), a TIMESTAMPTZ, a DATE and the other timestamp precisions, and
// so the same verdict.
TEST_F(DuckDbTool, FreshnessIsTheSameInEveryHostTimeZone) {
  // Two hours ago, to the second, as UTC text.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t then = std::chrono::system_clock::to_time_t(now - std::chrono::hours(2));
  std::tm utc{};
  ::gmtime_r(&then, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  const std::string two_hours_ago = stamp;
  auto made = await(db_.execute_sql(
      "CREATE TABLE times AS SELECT TIMESTAMP '" + two_hours_ago + "' AS naive, TIMESTAMPTZ '" + two_hours_ago +
      "+00' AS zoned, TIMESTAMP_NS '" + two_hours_ago + "' AS nanos, TIMESTAMP_S '" + two_hours_ago +
      "' AS secs, DATE '2024-03-01' AS day, TIMESTAMP 'infinity' AS never, CAST(NULL AS TIMESTAMP) AS nothing"));
  ASSERT_TRUE(made) << error_of(made);

  std::string expected = two_hours_ago;
  expected[10] = 'T';
  expected += "Z";
  const std::pair<const char*, json> columns[] = {
      {"naive", json(expected)}, {"zoned", json(expected)},     {"nanos", json(expected)},
      {"secs", json(expected)},  {"day", json("2024-03-01T00:00:00Z")}, {"never", json("infinity")},
      {"nothing", json(nullptr)},
  };
  for (const char* zone : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    tarv::test::ScopedEnv tz("TZ", zone);
    for (const auto& [column, value] : columns) {
      auto sql = db_.freshness_sql("times", std::string(column));
      ASSERT_TRUE(sql);
      auto got = await(db_.query_scalar(*sql));
      ASSERT_TRUE(got) << zone << " " << column << ": " << error_of(got);
      EXPECT_EQ(*got, value) << zone << " " << column;
    }
    // Drifted by two hours (and the moments this test took), never by the
    // zone's offset: at most 30 minutes more is a bound for a hang, not a
    // timing.
    for (const char* column : {"naive", "zoned"}) {
      auto got = await(db_.query_scalar(*db_.freshness_sql("times", std::string(column))));
      ASSERT_TRUE(got) << error_of(got);
      auto status = tarv::evaluate::evaluate_freshness(*got, tarv::duration::Length{3600, 0});
      ASSERT_TRUE(status) << status.error().display();
      ASSERT_FALSE(status->is_ready()) << zone << " " << column;
      const std::string reason = *status->reason();
      const long age = std::stol(reason.substr(std::string("last updated ").size()));
      EXPECT_GE(age, 7200) << zone << " " << column << ": " << reason;
      EXPECT_LT(age, 7200 + 1800) << zone << " " << column << ": " << reason;
    }
  }
}

// The table gets the columns it is given, never types guessed from the
// rows: a first batch whose values are all null, or look like times, still
// makes text and integer columns.
TEST_F(DuckDbTool, LoadTypesTheColumnsAsGiven) {
  fs::path file = dir_ / "rows.jsonl";
  tarv::test::write_file(file,
                         "{\"code\":null,\"path\":null,\"at\":\"2024-03-01T10:00:00Z\",\"day\":\"2024-03-01\","
                         "\"extra\":1}\n{\"at\":\"2024-03-02T10:00:00Z\",\"day\":\"2024-03-02\"}\n");
  const std::vector<Column> columns{{"at", ColumnType::Text},
                                    {"code", ColumnType::Integer},
                                    {"day", ColumnType::Text},
                                    {"it's", ColumnType::Real},
                                    {"path", ColumnType::Text}};
  auto loaded = await(db_.load_jsonl("main", "typed", file, columns));
  ASSERT_TRUE(loaded) << error_of(loaded);
  auto types = await(db_.query_scalar(
      "SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY ordinal_position) AS t "
      "FROM information_schema.columns WHERE table_name = 'typed'"));
  ASSERT_TRUE(types) << error_of(types);
  EXPECT_EQ(*types, json("at VARCHAR, code BIGINT, day VARCHAR, it's DOUBLE, path VARCHAR"));
  auto nulls = await(db_.query_scalar("SELECT count(*) AS n FROM typed WHERE code IS NULL AND path IS NULL"));
  ASSERT_TRUE(nulls) << error_of(nulls);
  EXPECT_EQ(*nulls, json(2));

  const std::vector<Column> no_columns;
  auto none = await(db_.load_jsonl("main", "typed", file, no_columns));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "query failed: no columns given for the load of typed");
}

TEST(DuckDbConnectionTool, MissingToolIsAStartFailure) {
  tarv::test::TempDir empty;
  tarv::test::ScopedEnv path("PATH", empty.path().c_str());
  DuckDbConnection db("x.duckdb");
  auto r = await(db.execute_sql("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "query failed: failed to run duckdb CLI: No such file or directory");
}

// The tool is not started while SIGCHLD is ignored; the error names it.
TEST(DuckDbConnectionTool, IgnoredSigchldIsARefusalNamingTheTool) {
  auto r = [] {
    const SignalDisposition ignored(SIGCHLD, signal_action(SIG_IGN));
    DuckDbConnection db("x.duckdb");
    return await(db.execute_sql("SELECT 1"));
  }();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "query failed: failed to run duckdb CLI: 'duckdb' was not started: this process ignores SIGCHLD, so its "
            "exit status could not be read (the system then discards every child's exit status); start the process "
            "with SIGCHLD at its default action");
}

TEST_F(FakeTool, ArgumentsInOrderWithoutAShell) {
  fs::path args = dir_ / "args";
  fake("printf '%s\\0' \"$@\" > '" + args.string() + "'\nprintf '[{\"v\":7}]'\n");
  std::string sql = "SELECT 'a b'; -- \"q\"\nSELECT $x `y` *";
  auto r = await(db_.query_scalar(sql));
  ASSERT_TRUE(r) << error_of(r);
  EXPECT_EQ(*r, json(7));
  // The SQL is the value of -c, so a text beginning with "-" is not read as
  // an option; -c runs it at once, after the options before it.
  const std::string nul(1, '\0');
  const std::string run = "-bail" + nul + "-c" + nul;
  EXPECT_EQ(tarv::test::read_file(args), "db.duckdb" + nul + "-json" + nul + run + sql + nul);

  auto e = await(db_.execute_sql("-- make t\nCREATE TABLE t (x INT)"));
  ASSERT_TRUE(e) << error_of(e);
  EXPECT_EQ(tarv::test::read_file(args), "db.duckdb" + nul + run + "-- make t\nCREATE TABLE t (x INT)" + nul);

  auto l = await(db_.load_jsonl("main", "t", "/data/o'k.jsonl", kIdTs));
  ASSERT_TRUE(l) << error_of(l);
  EXPECT_EQ(tarv::test::read_file(args),
            "db.duckdb" + nul + run +
                "CREATE OR REPLACE TABLE \"main\".\"t\" AS SELECT * FROM read_json('/data/o''k.jsonl', "
                "format = 'newline_delimited', columns = {'id': 'BIGINT', 'ts': 'VARCHAR'})" + nul);

  // A database path beginning with "-" is not read as an option either.
  DuckDbConnection dashed("-json");
  auto d = await(dashed.execute_sql("SELECT 1"));
  ASSERT_TRUE(d) << error_of(d);
  EXPECT_EQ(tarv::test::read_file(args), "./-json" + nul + run + "SELECT 1" + nul);
}

TEST_F(FakeTool, NoRowsInEveryForm) {
  for (const char* out : {"", "  \\n\\t\\n", "[]\\n"}) {
    fake(std::string("printf '") + out + "'\n");
    auto r = await(db_.query_scalar("SELECT 1 WHERE false"));
    ASSERT_FALSE(r) << out;
    EXPECT_EQ(r.error().display(), "query failed: query returned no rows") << out;
  }
}

// The tool's standard error as it wrote it, but for the line breaks that
// end it: a log line or a wrapping message carries no empty line.
TEST_F(FakeTool, FailureTextIsStandardErrorWithoutItsLastLineBreaks) {
  fake("echo 'stdout text'\nprintf 'Binder Error: bad \\377 column\\n\\nLINE 1: SELECT nope \\n\\r\\n\\n' >&2\nexit 3\n");
  auto r = await(db_.execute_sql("SELECT nope"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "query failed: Binder Error: bad \xEF\xBF\xBD column\n\nLINE 1: SELECT nope ");

  fake("printf 'dying' >&2\nkill -KILL $$\n");
  auto killed = await(db_.query_scalar("SELECT 1"));
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().display(), "query failed: dying");
}

// Output that never ends: the query fails once it passes 64 MiB, and the
// tool is ended with everything it started.
TEST_F(FakeTool, OutputPastTheBoundEndsTheToolAndTheQuery) {
  const fs::path pids = dir_ / "pids";
  fake("echo $$ > '" + pids.string() + "'\nprintf '['\nyes '{\"ok\":true},'\n");
  auto r = await(db_.query_scalar("SELECT true FROM range(100000000)"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "query failed: the duckdb CLI's output passed 64 MiB; the tool was stopped and its "
                                 "output dropped");
  // No process of the tool's group runs on.
  const pid_t group = std::stoi(tarv::test::read_file(pids));
  EXPECT_EQ(tarv::test::live_processes_in_group(group), std::vector<pid_t>{});
  // Output at the bound is taken whole.
  fake("head -c 67108853 /dev/zero | tr '\\000' ' '\nprintf '[{\"a\":1}]'\n");
  auto full = await(db_.query_scalar("SELECT 1 AS a"));
  ASSERT_TRUE(full) << error_of(full);
  EXPECT_EQ(*full, json(1));
}

// A failure's text is the tool's standard error; of a long one its first
// and last 32 KiB, with what was cut between them counted.
TEST_F(FakeTool, LongFailureTextsKeepTheirEnds) {
  fake("printf 'first' >&2\nhead -c 1000000 /dev/zero | tr '\\000' x >&2\nprintf 'last' >&2\nexit 1\n");
  auto r = await(db_.execute_sql("SELECT 1"));
  ASSERT_FALSE(r);
  const std::string text = r.error().display();
  EXPECT_EQ(text.rfind("query failed: firstxxx", 0), 0u);
  EXPECT_NE(text.find("\n[... " + std::to_string(1000009 - 65536) + " bytes cut ...]\n"), std::string::npos);
  EXPECT_EQ(text.substr(text.size() - 7), "xxxlast");
  EXPECT_LT(text.size(), 70000u);
}

TEST_F(FakeTool, InvalidUtf8PathIsRefused) {
  fake("exit 0\n");
  auto r = await(db_.load_jsonl("", "t", fs::path("/tmp/bad\xFF.jsonl"), kIdTs));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "query failed: invalid path");
}

TEST(ResolvedConnection, ConnectsADuckDbConnectionToItsPath) {
  tarv::kind::connection::ResolvedConnection resolved{
      tarv::kind::connection::ResolvedConnection::DuckDb{"wh", "data/../it's.duckdb"}};
  auto c = tarv::warehouse::connect(resolved);
  ASSERT_TRUE(c) << c.error().display();
  auto* db = dynamic_cast<DuckDbConnection*>(c->get());
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->path(), "data/../it's.duckdb");
  EXPECT_EQ((*c)->max_concurrency(), 1u);
}

struct LockCase {
  const char* label;
  const char* refusal;  // what the tool says the first two times
  int runs;             // how often it is run
  bool succeeds;
};

TEST_F(FakeTool, ARunThatMeetsAnotherProcesssFileLockIsTriedAgain) {
  const LockCase cases[] = {
      {"file lock", "IO Error: Could not set lock on file \"db.duckdb\": Conflicting lock is held in node", 3, true},
      {"any other failure", "Parser Error: syntax error", 1, false},
  };
  for (const auto& c : cases) {
    const fs::path runs = dir_ / (std::string(c.label) + ".runs");
    fake("echo run >> '" + runs.string() + "'\n" + "if [ $(wc -l < '" + runs.string() + "') -le 2 ]; then echo '" +
         c.refusal + "' >&2; exit 1; fi\necho '[{\"v\":7}]'\n");
    auto r = await(db_.query_scalar("SELECT 7 AS v"));
    EXPECT_EQ(r.has_value(), c.succeeds) << c.label << ": " << error_of(r);
    if (!c.succeeds) {
      EXPECT_EQ(error_of(r), std::string("query failed: ") + c.refusal) << c.label;
    }
    int lines = 0;
    for (char ch : tarv::test::read_file(runs)) lines += ch == '\n';
    EXPECT_EQ(lines, c.runs) << c.label;
  }
}

}  // namespace warehouse_duckdb_test
