/*
 * Tests LogStore::extract_rows_jsonl. It writes the rows of a named table whose rowid lies above a
 * watermark to a FILE, one JSON object per line with keys in sorted order. It returns the last
 * rowid reached, or the given watermark when there is none, together with the count of rows
 * written. Rows are read in chunks of kExtractChunk, optionally up to a rowid bound, and an
 * optional RowTransform edits each row object before it is written. Failures carry the code Sqlite
 * or Io.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include <nlohmann/json.hpp>

#include "runtime/log/store.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace log_extract_test {

using namespace tarv::log;
using tarv::test::read_file;
using tarv::test::TempDir;

namespace {

// Gives each test its own temp directory and store. exec throws on any SQL failure, so a broken
// setup stops the test instead of skewing its checks.
struct Fixture {
  TempDir dir;
  LogStore store = tarv::test::open_log_store(dir);
  void exec(const std::string& sql) {
    auto r = store.database().execute_batch(sql);
    if (!r) throw std::runtime_error(r.error().display());
  }
  // Extracts into a fresh file and returns (result, file text).
  std::pair<tarv::Expected<std::pair<int64_t, uint64_t>, LogError>, std::string> extract(
      const std::string& table, int64_t watermark, const RowTransform& transform = {}) {
    // Opening with "wb" truncates, so the returned text holds only this call's output. Closing
    // before reading flushes whatever the FILE buffered.
    const auto path = dir / "out.jsonl";
    std::FILE* f = std::fopen(path.c_str(), "wb");
    auto r = store.extract_rows_jsonl(table, watermark, f, transform);
    std::fclose(f);
    return {std::move(r), read_file(path)};
  }
};

}  // namespace

// Column names become keys and NULL becomes JSON null. The quotes, backslash and newline in detail
// are escaped. The evaluate_logs result {1, 1} means last rowid 1 and one row written.
TEST(LogExtract, GoldenLinesForEveryTable) {
  Fixture fx;
  fx.exec(R"(
    INSERT INTO evaluate_logs VALUES ('v1','fresh','orders','Freshness','2024-05-01T10:00:00Z','2024-05-01T10:00:01Z','Drifted','too "old" \ now
ok','2024-05-01');
    INSERT INTO sync_logs VALUES ('x1','run','orders','sync','s','f',-3,'/o','/e','2024-05-01');
    INSERT INTO sync_logs VALUES ('x1','lock_wait','orders','lock','s','f',NULL,NULL,NULL,'2024-05-01');
    INSERT INTO sync_evaluations VALUES ('x1','v1');
  )");
  auto [ev, ev_text] = fx.extract("evaluate_logs", 0);
  ASSERT_TRUE(ev.has_value()) << ev.error().display();
  EXPECT_EQ(*ev, (std::pair<int64_t, uint64_t>{1, 1}));
  EXPECT_EQ(ev_text,
            R"({"asset_name":"orders","condition_name":"fresh","condition_type":"Freshness","date":"2024-05-01",)"
            R"("detail":"too \"old\" \\ now\nok","evaluation_id":"v1","finished_at":"2024-05-01T10:00:01Z",)"
            R"("result":"Drifted","started_at":"2024-05-01T10:00:00Z"})"
            "\n");

  // Two rows give {2, 2}; the lock row's NULL exit code and paths come out as null.
  auto [sy, sy_text] = fx.extract("sync_logs", 0);
  ASSERT_TRUE(sy.has_value());
  EXPECT_EQ(*sy, (std::pair<int64_t, uint64_t>{2, 2}));
  EXPECT_EQ(sy_text,
            R"({"asset_name":"orders","date":"2024-05-01","execution_id":"x1","exit_code":-3,"finished_at":"f",)"
            R"("stage":"run","started_at":"s","stderr_path":"/e","stdout_path":"/o","sync_type":"sync"})"
            "\n"
            R"({"asset_name":"orders","date":"2024-05-01","execution_id":"x1","exit_code":null,"finished_at":"f",)"
            R"("stage":"lock_wait","started_at":"s","stderr_path":null,"stdout_path":null,"sync_type":"lock"})"
            "\n");

  auto [se, se_text] = fx.extract("sync_evaluations", 0);
  ASSERT_TRUE(se.has_value());
  EXPECT_EQ(se_text, "{\"evaluation_id\":\"v1\",\"execution_id\":\"x1\"}\n");
}

// Watermark 3 is already the last rowid, giving {3, 0} and an empty file. Watermark 2 yields only
// rowid 3.
TEST(LogExtract, WatermarkSelectsOnlyNewerRows) {
  Fixture fx;
  fx.exec(R"(
    INSERT INTO sync_evaluations VALUES ('a','1');
    INSERT INTO sync_evaluations VALUES ('b','2');
    INSERT INTO sync_evaluations VALUES ('c','3');
  )");
  auto [all, all_text] = fx.extract("sync_evaluations", 0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::pair<int64_t, uint64_t>{3, 3}));
  auto [none, none_text] = fx.extract("sync_evaluations", 3);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (std::pair<int64_t, uint64_t>{3, 0}));
  EXPECT_EQ(none_text, "");
  auto [last, last_text] = fx.extract("sync_evaluations", 2);
  EXPECT_EQ(last_text, "{\"evaluation_id\":\"3\",\"execution_id\":\"c\"}\n");
  // An empty table returns the watermark it was given.
  auto [empty, empty_text] = fx.extract("evaluate_logs", 42);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, (std::pair<int64_t, uint64_t>{42, 0}));
}

// With 2*kExtractChunk+1 rows, deleting rowid kExtractChunk+1 leaves a gap at the start of the
// second chunk. Starting from watermark 1 skips row 1. The count is rows-2: for a chunk of 100,
// 201 rows give rowids 2..201 without 101, which is 199 lines.
TEST(LogExtract, RowsAcrossSeveralChunksComeOutOnceInOrder) {
  Fixture fx;
  const int64_t rows = 2 * LogStore::kExtractChunk + 1;
  fx.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
          ") INSERT INTO sync_evaluations SELECT 'x' || i, 'e' || i FROM n");
  fx.exec("DELETE FROM sync_evaluations WHERE rowid = " + std::to_string(LogStore::kExtractChunk + 1));
  auto line = [](int64_t i) {
    return "{\"evaluation_id\":\"e" + std::to_string(i) + "\",\"execution_id\":\"x" + std::to_string(i) + "\"}\n";
  };
  std::string expected;
  for (int64_t i = 2; i <= rows; ++i) {
    if (i != LogStore::kExtractChunk + 1) expected += line(i);
  }
  auto [r, text] = fx.extract("sync_evaluations", 1);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(*r, (std::pair<int64_t, uint64_t>{rows, static_cast<uint64_t>(rows - 2)}));
  EXPECT_EQ(text, expected);

  // A bound just past a chunk's end stops there.
  const auto path = fx.dir / "bounded.jsonl";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  // The fifth argument is an inclusive upper rowid bound of kExtractChunk+2. Rows
  // 1..kExtractChunk+2 without the deleted one give kExtractChunk+1 lines, and the output ends by
  // jumping over the gap.
  auto bounded = fx.store.extract_rows_jsonl("sync_evaluations", 0, f, {}, LogStore::kExtractChunk + 2);
  std::fclose(f);
  ASSERT_TRUE(bounded.has_value());
  EXPECT_EQ(*bounded, (std::pair<int64_t, uint64_t>{LogStore::kExtractChunk + 2,
                                                    static_cast<uint64_t>(LogStore::kExtractChunk + 1)}));
  EXPECT_TRUE(read_file(path).ends_with(line(LogStore::kExtractChunk) + line(LogStore::kExtractChunk + 2)));
}

// A blob comes out as an encoded JSON string, and an empty blob as "". The real 1.5 stays a
// number. SQLite reads 9e999 as infinity, which JSON cannot hold, so it comes out as null. The
// transform runs on each row before writing, overwriting one key and adding another, which takes
// its place in the sorted order.
TEST(LogExtract, BlobsRealsAndTheTransform) {
  Fixture fx;
  // The log tables hold texts, but SQLite stores whatever value is given.
  fx.exec(R"(
    INSERT INTO sync_logs VALUES (X'666F6F62','pre',X'','sync','s','f',1.5,'/out/a','/err/a',X'666F6F');
    INSERT INTO sync_logs VALUES (X'666F','run','a','sync','s','f',9e999,'/out/b',NULL,'d');
  )");
  auto [r, text] = fx.extract("sync_logs", 0, [](nlohmann::json& row) {
    row["stdout_path"] = "logs/out/a";
    row["b_added"] = true;
  });
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(text,
            R"({"asset_name":"","b_added":true,"date":"Zm9v","execution_id":"Zm9vYg==","exit_code":1.5,)"
            R"("finished_at":"f","stage":"pre","started_at":"s","stderr_path":"/err/a",)"
            R"("stdout_path":"logs/out/a","sync_type":"sync"})"
            "\n"
            R"({"asset_name":"a","b_added":true,"date":"d","execution_id":"Zm8=","exit_code":null,)"
            R"("finished_at":"f","stage":"run","started_at":"s","stderr_path":null,)"
            R"("stdout_path":"logs/out/a","sync_type":"sync"})"
            "\n");
}

TEST(LogExtract, UnknownTableFailsAndWritesNothing) {
  Fixture fx;
  // Each name fails with code Sqlite and a "no such table" message, sqlite_master included, and
  // nothing is written.
  for (const char* table : {"no_such_table", "sync_logs; DROP TABLE sync_logs", "sqlite_master"}) {
    auto [r, text] = fx.extract(table, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, LogError::Code::Sqlite);
    EXPECT_EQ(r.error().display().rfind("sqlite error: no such table: ", 0), 0u);
    EXPECT_EQ(text, "");
  }
}

TEST(LogExtract, InvalidUtf8TextIsAnSqliteError) {
  Fixture fx;
  // Text that is not valid UTF-8 makes the extract fail with code Sqlite rather than write a bad
  // line.
  fx.exec("INSERT INTO sync_evaluations VALUES (CAST(X'C328' AS TEXT), 'v');");
  auto [r, text] = fx.extract("sync_evaluations", 0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, LogError::Code::Sqlite);
}

TEST(LogExtract, UnwritableFileIsAnIoError) {
  Fixture fx;
  fx.exec("INSERT INTO sync_evaluations VALUES ('a','1');");
  tarv::test::write_file(fx.dir / "ro.jsonl", "");
  // The FILE is opened for reading only, so writing the row fails, and that failure is reported
  // with code Io.
  std::FILE* f = std::fopen((fx.dir / "ro.jsonl").c_str(), "rb");
  auto r = fx.store.extract_rows_jsonl("sync_evaluations", 0, f);
  std::fclose(f);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, LogError::Code::Io);
  EXPECT_EQ(r.error().display().rfind("I/O error: ", 0), 0u);
}

}  // namespace log_extract_test
