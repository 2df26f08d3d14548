#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/log/store.hpp"
#include "runtime/storage/records.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace log_store_test {

using namespace tarv::log;
using tarv::platform::sqlite::Database;
using tarv::test::open_log_store;
using tarv::test::TempDir;

namespace {

// Runs a query on its own connection and returns the rows as "a|b|c" texts.
std::vector<std::string> query(const std::filesystem::path& db_path, const std::string& sql) {
  auto db = Database::open(db_path.string());
  if (!db) throw std::runtime_error(db.error().display());
  auto stmt = db->prepare(sql);
  if (!stmt) throw std::runtime_error(stmt.error().display());
  std::vector<std::string> rows;
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) row += "|";
      row += stmt->column_type(i) == tarv::platform::sqlite::Type::Null ? "NULL" : stmt->column_bytes(i);
    }
    rows.push_back(row);
  }
  return rows;
}

void exec(LogStore& store, const std::string& sql) {
  auto r = store.database().execute_batch(sql);
  if (!r) throw std::runtime_error(r.error().display());
}

}  // namespace

TEST(LogStoreOpen, CreatesTheThreeTablesExactlyAsDeclared) {
  TempDir dir;
  { auto store = open_log_store(dir); }
  const auto db = dir / "logs.db";
  EXPECT_EQ(query(db, "SELECT type, name FROM sqlite_master WHERE type IN ('table','index') ORDER BY rowid"),
            (std::vector<std::string>{"table|evaluate_logs", "index|sqlite_autoindex_evaluate_logs_1",
                                      "table|sync_logs", "index|sqlite_autoindex_sync_logs_1",
                                      "table|sync_evaluations", "index|sqlite_autoindex_sync_evaluations_1"}));
  // name|declared type|not null|default|primary-key position
  EXPECT_EQ(query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('evaluate_logs')"),
            (std::vector<std::string>{
                "evaluation_id|TEXT|1|NULL|1", "condition_name|TEXT|1|NULL|2", "asset_name|TEXT|1|NULL|0",
                "condition_type|TEXT|0|NULL|0", "started_at|TEXT|1|NULL|0", "finished_at|TEXT|1|NULL|0",
                "result|TEXT|1|NULL|0", "detail|TEXT|0|''|0", "date|TEXT|1|NULL|0"}));
  EXPECT_EQ(query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('sync_logs')"),
            (std::vector<std::string>{
                "execution_id|TEXT|1|NULL|1", "stage|TEXT|1|NULL|2", "asset_name|TEXT|1|NULL|0",
                "sync_type|TEXT|1|NULL|0", "started_at|TEXT|1|NULL|0", "finished_at|TEXT|1|NULL|0",
                "exit_code|INTEGER|0|NULL|0", "stdout_path|TEXT|0|NULL|0", "stderr_path|TEXT|0|NULL|0",
                "date|TEXT|1|NULL|0"}));
  EXPECT_EQ(query(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info('sync_evaluations')"),
            (std::vector<std::string>{"execution_id|TEXT|1|NULL|1", "evaluation_id|TEXT|1|NULL|2"}));
  // Every table keeps its rowid (no WITHOUT ROWID); the database keeps a write-ahead log.
  EXPECT_EQ(query(db, "SELECT name FROM pragma_table_list WHERE schema='main' AND wr=1"), std::vector<std::string>{});
  EXPECT_EQ(query(db, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
}

TEST(LogStoreOpen, AReaderInTheMiddleOfAReadDoesNotHoldUpAWriter) {
  TempDir dir;
  auto writer = open_log_store(dir);
  ASSERT_TRUE(writer.write_sync_evaluation("e0", "v0").has_value());
  auto synchronous = writer.database().prepare("PRAGMA synchronous");
  ASSERT_TRUE(synchronous && *synchronous->step());
  EXPECT_EQ(synchronous->column_int64(0), 2);  // FULL: every commit synced

  auto reader = open_log_store(dir);
  auto scan = reader.database().prepare("SELECT execution_id FROM sync_evaluations");
  ASSERT_TRUE(scan && *scan->step());  // its read transaction stays open from here
  const auto start = std::chrono::steady_clock::now();
  auto written = writer.write_sync_evaluation("e1", "v1");
  EXPECT_TRUE(written.has_value()) << written.error().display();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  // The reader keeps its snapshot; a new read sees the row.
  EXPECT_FALSE(*scan->step());
  EXPECT_EQ(query(dir / "logs.db", "SELECT count(*) FROM sync_evaluations"), std::vector<std::string>{"2"});
}

// Servers sharing one state directory start together: each opens the same
// new database, which one of them turns to write-ahead logging while the
// others set it up too.
// A write-ahead log that grew while a reader held its snapshot (no
// checkpoint could finish) is cut back once a checkpoint has finished.
TEST(LogStoreOpen, TheWriteAheadLogShrinksAfterACheckpoint) {
  TempDir dir;
  auto writer = open_log_store(dir);
  auto reader = open_log_store(dir);
  const auto wal = dir / "logs.db-wal";
  const tarv::evaluate::ConditionResult big{"c", "SQL", tarv::evaluate::ConditionStatus::drifted(std::string(400000, 'x'))};
  const tarv::evaluate::AssetEvalResult result{"a", false, {big}, std::nullopt};
  int next = 0;
  const auto write_one = [&] {
    ASSERT_TRUE(writer.write_evaluate_log("v" + std::to_string(next++), result, "2024-05-01T00:00:00Z", "f"));
  };
  exec(reader, "BEGIN");
  {
    auto snapshot = reader.database().prepare("SELECT count(*) FROM evaluate_logs");
    ASSERT_TRUE(*snapshot->step());
    while (std::filesystem::file_size(wal) < 4 * static_cast<std::uintmax_t>(LogStore::kWalSizeLimit)) write_one();
  }
  exec(reader, "COMMIT");
  // The next commits checkpoint (the log is past its automatic checkpoint)
  // and start the log again from its beginning.
  for (int i = 0; i < 5 && std::filesystem::file_size(wal) > static_cast<std::uintmax_t>(LogStore::kWalSizeLimit); ++i) {
    write_one();
  }
  EXPECT_LE(std::filesystem::file_size(wal), static_cast<std::uintmax_t>(LogStore::kWalSizeLimit));
}

// Without any reader in the way, a server's steady stream of small commits
// never lets the write-ahead log grow past about its size limit: a small
// state directory is not filled by the log before its first checkpoint.
TEST(LogStoreOpen, SteadyCommitsKeepTheWriteAheadLogNearItsLimit) {
  TempDir dir;
  auto writer = open_log_store(dir);
  const auto wal = dir / "logs.db-wal";
  const tarv::evaluate::ConditionResult row{"c", "SQL", tarv::evaluate::ConditionStatus::drifted(std::string(20000, 'x'))};
  const tarv::evaluate::AssetEvalResult result{"a", false, {row}, std::nullopt};
  std::uintmax_t largest = 0;
  // About 8 MiB of log frames in all, far past a limit of 1 MiB.
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(writer.write_evaluate_log("v" + std::to_string(i), result, "2024-05-01T00:00:00Z", "f"));
    largest = std::max(largest, std::filesystem::file_size(wal));
  }
  // One commit's frames past the limit at most.
  EXPECT_LE(largest, static_cast<std::uintmax_t>(LogStore::kWalSizeLimit) + 128 * 1024);
}

// A database that runs out of space says so and names its file.
TEST(LogStoreOpen, AFullDiskSaysSoAndNamesTheDatabase) {
  TempDir dir;
  auto store = open_log_store(dir);
  exec(store, "PRAGMA max_page_count=1");
  const tarv::evaluate::ConditionResult big{"c", "SQL", tarv::evaluate::ConditionStatus::drifted(std::string(100000, 'x'))};
  auto written = store.write_evaluate_log("v1", tarv::evaluate::AssetEvalResult{"a", false, {big}, std::nullopt},
                                          "2024-05-01T00:00:00Z", "f");
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().display(),
            "sqlite error: disk is full, cannot write " + (dir / "logs.db").string() + " (database or disk is full)");
  EXPECT_TRUE(is_unwritable(written.error()));
}

TEST(LogStoreOpen, ManyOpeningANewDatabaseAtOnceAllSucceed) {
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    std::vector<std::string> failures(12);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      threads.emplace_back([&dir, &failures, i] {
        auto store = LogStore::open(dir / "logs.db", dir / "logs");
        if (!store) failures[i] = store.error().display();
      });
    }
    for (auto& t : threads) t.join();
    for (const auto& f : failures) EXPECT_EQ(f, "") << "round " << round;
  }
}

TEST(LogStoreOpen, ReopeningKeepsRows) {
  TempDir dir;
  {
    auto store = open_log_store(dir);
    ASSERT_TRUE(store.write_sync_evaluation("e1", "v1").has_value());
  }
  auto store = open_log_store(dir);
  EXPECT_EQ(query(dir / "logs.db", "SELECT * FROM sync_evaluations"), std::vector<std::string>{"e1|v1"});
}

// The errors of opening name the database file, and a directory in the
// way is told with what to do: the store never makes its directory.
TEST(LogStoreOpen, MissingDirectoryIsAnSqliteErrorThatSaysSo) {
  TempDir dir;
  tarv::test::write_file(dir / "file", "not a directory");
  struct Case {
    std::filesystem::path db;
    std::string why;
  };
  const Case cases[] = {
      {dir / "missing" / "logs.db",
       " (the directory " + (dir / "missing").string() + " does not exist; create it first, with init_workspace(" +
           "tarv_dir='" + (dir / "missing").string() + "') or mkdir -p -- '" + (dir / "missing").string() + "')"},
      {dir / "missing" / "deeper" / "logs.db",
       " (the directory " + (dir / "missing" / "deeper").string() +
           " does not exist; create it first, with init_workspace(tarv_dir='" +
           (dir / "missing" / "deeper").string() + "') or mkdir -p -- '" + (dir / "missing" / "deeper").string() +
           "')"},
      {dir / "file" / "logs.db", " (" + (dir / "file").string() + " is not a directory)"},
  };
  for (const auto& c : cases) {
    auto s = LogStore::open(c.db, dir / "logs");
    ASSERT_FALSE(s.has_value()) << c.db;
    EXPECT_EQ(s.error().code, LogError::Code::Sqlite);
    EXPECT_EQ(s.error().display(), "sqlite error: " + c.db.string() + ": unable to open database file" + c.why);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
  }
}

TEST(LogStoreOpen, NotADatabaseIsAnSqliteError) {
  TempDir dir;
  tarv::test::write_file(dir / "logs.db", std::string(4096, 'x'));
  auto s = LogStore::open(dir / "logs.db", dir / "logs");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().display(), "sqlite error: " + (dir / "logs.db").string() + ": file is not a database");
}

TEST(LogStoreSyncEvaluation, DuplicatePairFailsWithThePrimaryKeyMessage) {
  TempDir dir;
  auto store = open_log_store(dir);
  ASSERT_TRUE(store.write_sync_evaluation("e1", "v1").has_value());
  ASSERT_TRUE(store.write_sync_evaluation("e1", "v2").has_value());
  auto again = store.write_sync_evaluation("e1", "v1");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(),
            "sqlite error: UNIQUE constraint failed: sync_evaluations.execution_id, sync_evaluations.evaluation_id");
  EXPECT_EQ(query(dir / "logs.db", "SELECT * FROM sync_evaluations ORDER BY rowid"),
            (std::vector<std::string>{"e1|v1", "e1|v2"}));
}

TEST(LogStoreLatestSync, PicksTheExecutionOfTheNewestRowOldestStageFirst) {
  TempDir dir;
  auto store = open_log_store(dir);
  exec(store, R"(
    INSERT INTO sync_logs VALUES ('x1','pre','orders','sync','2024-05-01T10:00:00Z','2024-05-01T10:00:01Z',0,'/p1','/e1','2024-05-01');
    INSERT INTO sync_logs VALUES ('x1','run','orders','sync','2024-05-01T10:00:02Z','2024-05-01T10:00:03Z',1,'/p2','/e2','2024-05-01');
    INSERT INTO sync_logs VALUES ('x2','run','orders','sync','2024-05-02T09:00:05Z','2024-05-02T09:00:06Z',-1,'/p3','/e3','2024-05-02');
    INSERT INTO sync_logs VALUES ('x2','lock_wait','orders','lock','2024-05-02T09:00:00Z','2024-05-02T09:00:00Z',NULL,NULL,NULL,'2024-05-02');
    INSERT INTO sync_logs VALUES ('y1','run','other','sync','2024-06-01T00:00:00Z','2024-06-01T00:00:01Z',0,'/q','/r','2024-06-01');
  )");
  auto rows = store.latest_sync_log("orders");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0], (SyncLogEntry{"x2", "lock_wait", "orders", "lock", "2024-05-02T09:00:00Z",
                                      "2024-05-02T09:00:00Z", std::nullopt, std::nullopt, std::nullopt, "2024-05-02"}));
  EXPECT_EQ((*rows)[1].stage, "run");
  EXPECT_EQ((*rows)[1].exit_code, -1);
  EXPECT_EQ(to_json((*rows)[0]).dump(),
            R"({"executionId":"x2","stage":"lock_wait","assetName":"orders","syncType":"lock",)"
            R"("startedAt":"2024-05-02T09:00:00Z","finishedAt":"2024-05-02T09:00:00Z","exitCode":null,)"
            R"("stdoutPath":null,"stderrPath":null,"date":"2024-05-02"})");
  EXPECT_EQ(to_json((*rows)[1]).dump(),
            R"({"executionId":"x2","stage":"run","assetName":"orders","syncType":"sync",)"
            R"("startedAt":"2024-05-02T09:00:05Z","finishedAt":"2024-05-02T09:00:06Z","exitCode":-1,)"
            R"("stdoutPath":"/p3","stderrPath":"/e3","date":"2024-05-02"})");

  auto none = store.latest_sync_log("nothing");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

TEST(LogStoreLatestSync, EqualStartTimesGoByRowIdLaterWrittenWins) {
  TempDir dir;
  auto store = open_log_store(dir);
  // Three executions whose newest rows start at the same time; "x0" was
  // written last. Its two rows also start together and keep their
  // writing order.
  exec(store, R"(
    INSERT INTO sync_logs VALUES ('x9','run','orders','sync','2024-05-01T10:00:00Z','2024-05-01T10:00:01Z',0,NULL,NULL,'2024-05-01');
    INSERT INTO sync_logs VALUES ('x5','run','orders','sync','2024-05-01T10:00:00Z','2024-05-01T10:00:01Z',0,NULL,NULL,'2024-05-01');
    INSERT INTO sync_logs VALUES ('x0','run','orders','sync','2024-05-01T10:00:00Z','2024-05-01T10:00:01Z',0,NULL,NULL,'2024-05-01');
    INSERT INTO sync_logs VALUES ('x0','post','orders','sync','2024-05-01T10:00:00Z','2024-05-01T10:00:01Z',0,NULL,NULL,'2024-05-01');
    INSERT INTO sync_logs VALUES ('x0','pre','orders','sync','2024-05-01T09:59:59Z','2024-05-01T10:00:00Z',0,NULL,NULL,'2024-05-01');
  )");
  auto rows = store.latest_sync_log("orders");
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  std::vector<std::string> stages;
  for (const auto& r : *rows) stages.push_back(r.execution_id + ":" + r.stage);
  EXPECT_EQ(stages, (std::vector<std::string>{"x0:pre", "x0:run", "x0:post"}));
}

TEST(LogStoreLatestSync, AValueThatDoesNotConvertFailsTheWholeCall) {
  TempDir dir;
  auto store = open_log_store(dir);
  exec(store, R"(
    INSERT INTO sync_logs VALUES ('x1','pre','a','sync','t1','t2',0,NULL,NULL,'d');
    INSERT INTO sync_logs VALUES ('x1','run','a','sync','t3','t4','oops',NULL,NULL,'d');
    INSERT INTO sync_logs VALUES ('z1','run','b','sync','t1','t2',4294967296,NULL,NULL,'d');
    INSERT INTO sync_logs VALUES ('w1','run','c','sync','t1','t2',0,NULL,NULL,X'00');
  )");
  for (const char* asset : {"a", "b", "c"}) {
    auto rows = store.latest_sync_log(asset);
    ASSERT_FALSE(rows.has_value()) << asset;
    EXPECT_EQ(rows.error().code, LogError::Code::Sqlite);
  }
}

TEST(LogStoreFiles, WritesBothOutputsUnderAssetAndDate) {
  TempDir dir;
  auto paths = file::write_stage_logs(dir / "logs", "orders", "2024-05-01T10:20:30.500+00:00", "2024-05-01",
                                      tarv::sync::Stage::Run, "", "");
  ASSERT_TRUE(paths.has_value()) << paths.error().display();
  const auto base = dir / "logs" / "orders" / "2024" / "05" / "01";
  EXPECT_EQ(paths->stdout_path, base / "2024-05-01T10-20-30.500+00-00_run.stdout");
  EXPECT_EQ(paths->stderr_path, base / "2024-05-01T10-20-30.500+00-00_run.stderr");
  EXPECT_EQ(tarv::test::read_file(paths->stdout_path), "");
  EXPECT_EQ(tarv::test::read_file(paths->stderr_path), "");

  // The same stage again replaces the earlier output.
  auto again = file::write_stage_logs(dir / "logs", "orders", "2024-05-01T10:20:30.500+00:00", "2024-05-01",
                                      tarv::sync::Stage::Run, std::string("out\0put", 7), "err");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(tarv::test::read_file(again->stdout_path), std::string("out\0put", 7));
  EXPECT_EQ(tarv::test::read_file(again->stderr_path), "err");
}

TEST(LogStoreFiles, DirectoryThatCannotBeCreatedIsAnIoError) {
  TempDir dir;
  tarv::test::write_file(dir / "logs" / "orders", "a file in the way");
  auto paths = file::write_stage_logs(dir / "logs", "orders", "2024-05-01T00:00:00Z", "2024-05-01",
                                      tarv::sync::Stage::Pre, "o", "e");
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(LogError(paths.error()).display(),
            "I/O error: " + (dir / "logs" / "orders" / "2024" / "05" / "01" / "2024-05-01T00-00-00Z_pre.stdout").string() +
                ": Not a directory (os error 20)");
}

TEST(LogStoreFiles, FailedStdoutWriteLeavesNoStderrFile) {
  TempDir dir;
  const auto base = dir / "logs" / "a" / "2024" / "05" / "01";
  std::filesystem::create_directories(base / "2024-05-01T00-00-00Z_post.stdout");  // a directory in the way
  auto paths = file::write_stage_logs(dir / "logs", "a", "2024-05-01T00:00:00Z", "2024-05-01",
                                      tarv::sync::Stage::Post, "o", "e");
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().os_code, EISDIR);
  EXPECT_FALSE(std::filesystem::exists(base / "2024-05-01T00-00-00Z_post.stderr"));
}

}  // namespace log_store_test
