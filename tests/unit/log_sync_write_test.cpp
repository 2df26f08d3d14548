#include <gtest/gtest.h>

#include <chrono>

#include "runtime/log/store.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace log_sync_write_test {

using namespace tarv::log;
using tarv::platform::sqlite::Database;
using tarv::sync::Stage;
using tarv::sync::StageResult;
using tarv::sync::SyncExecutionResult;
using tarv::test::open_log_store;
using tarv::test::TempDir;

namespace {

int64_t count(LogStore& store, const std::string& table) {
  auto stmt = store.database().prepare("SELECT count(*) FROM " + table);
  if (!stmt || !*stmt->step()) throw std::runtime_error("count failed");
  return stmt->column_int64(0);
}

StageResult stage(Stage s, const std::string& started, int32_t code = 0, std::string out = "", std::string err = "") {
  return StageResult{s, code, std::move(out), std::move(err), started, started + "+1", {"echo", "x"}};
}

}  // namespace

TEST(LogSyncWrite, WritesOneRowAndTwoFilesPerStage) {
  TempDir dir;
  auto store = open_log_store(dir);
  SyncExecutionResult r{"x1", "orders",
                        {stage(Stage::Pre, "2024-05-01T10:20:29Z", 0, "prepared\n"),
                         stage(Stage::Run, "2024-05-01T10:20:30.500+00:00", -1, "", "killed")},
                        false};
  auto paths = store.write_sync_log(r);
  ASSERT_TRUE(paths.has_value()) << paths.error().display();
  const auto base = dir / "logs" / "orders" / "2024" / "05" / "01";
  ASSERT_EQ(paths->size(), 2u);
  EXPECT_EQ((*paths)[0].stdout_path, base / "2024-05-01T10-20-29Z_pre.stdout");
  EXPECT_EQ((*paths)[1].stdout_path, base / "2024-05-01T10-20-30.500+00-00_run.stdout");
  EXPECT_EQ((*paths)[1].stderr_path, base / "2024-05-01T10-20-30.500+00-00_run.stderr");
  EXPECT_EQ(tarv::test::read_file((*paths)[0].stdout_path), "prepared\n");
  EXPECT_EQ(tarv::test::read_file((*paths)[1].stdout_path), "");
  EXPECT_EQ(tarv::test::read_file((*paths)[1].stderr_path), "killed");

  auto rows = store.latest_sync_log("orders");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1], (SyncLogEntry{"x1", "run", "orders", "sync", "2024-05-01T10:20:30.500+00:00",
                                      "2024-05-01T10:20:30.500+00:00+1", -1, (*paths)[1].stdout_path.string(),
                                      (*paths)[1].stderr_path.string(), "2024-05-01"}));
}

TEST(LogSyncWrite, NoStagesCommitsNothing) {
  TempDir dir;
  auto store = open_log_store(dir);
  auto paths = store.write_sync_log(SyncExecutionResult{"x1", "a", {}, true});
  ASSERT_TRUE(paths.has_value());
  EXPECT_TRUE(paths->empty());
  EXPECT_EQ(count(store, "sync_logs"), 0);
}

TEST(LogSyncWrite, AssetNamesThatWouldLeaveTheLogsDirectoryAreRefused) {
  TempDir dir;
  auto store = open_log_store(dir);
  for (const char* name : {".", "..", "a..b", "a/b", "a\\b", ""}) {
    auto r = store.write_sync_log(SyncExecutionResult{"x", name, {stage(Stage::Run, "2024-05-01T00:00:00Z")}, true});
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().display(), std::string("invalid asset name: ") + name);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
  EXPECT_EQ(count(store, "sync_logs"), 0);
  for (const char* name : {".hidden", "a.b"}) {
    auto r = store.write_sync_log(SyncExecutionResult{name, name, {stage(Stage::Run, "2024-05-01T00:00:00Z")}, true});
    EXPECT_TRUE(r.has_value()) << name;
  }
}

TEST(LogSyncWrite, BadTimestampRollsBackEarlierStages) {
  TempDir dir;
  auto store = open_log_store(dir);
  SyncExecutionResult r{"x1", "a",
                        {stage(Stage::Pre, "2024-05-01T00:00:00Z"), stage(Stage::Run, "2024-5-1T00:00:00Z")}, false};
  auto paths = store.write_sync_log(r);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().display(), "invalid timestamp format: 2024-5-1T00:00:00Z");
  EXPECT_EQ(count(store, "sync_logs"), 0);
  // The store stays usable: no transaction is left open.
  EXPECT_TRUE(store.write_sync_log(SyncExecutionResult{"x2", "a", {stage(Stage::Run, "2024-05-02T00:00:00Z")}, true})
                  .has_value());
  EXPECT_EQ(count(store, "sync_logs"), 1);
}

TEST(LogSyncWrite, FailedInsertRollsBackRowsButKeepsFiles) {
  TempDir dir;
  auto store = open_log_store(dir);
  // The same stage twice violates the primary key on the second insert.
  SyncExecutionResult r{"x1", "a",
                        {stage(Stage::Run, "2024-05-01T00:00:00Z", 0, "one"),
                         stage(Stage::Run, "2024-05-01T00:00:09Z", 0, "two")},
                        true};
  auto paths = store.write_sync_log(r);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().display(), "sqlite error: UNIQUE constraint failed: sync_logs.execution_id, sync_logs.stage");
  EXPECT_EQ(count(store, "sync_logs"), 0);
  const auto base = dir / "logs" / "a" / "2024" / "05" / "01";
  EXPECT_EQ(tarv::test::read_file(base / "2024-05-01T00-00-00Z_run.stdout"), "one");
  EXPECT_EQ(tarv::test::read_file(base / "2024-05-01T00-00-09Z_run.stdout"), "two");
}

TEST(LogSyncWrite, UnwritableStageFileIsAnIoErrorAndRollsBack) {
  TempDir dir;
  auto store = open_log_store(dir);
  tarv::test::write_file(dir / "logs" / "a" / "2024", "a file where a directory belongs");
  SyncExecutionResult r{"x1", "a",
                        {stage(Stage::Pre, "2023-01-01T00:00:00Z"), stage(Stage::Run, "2024-05-01T00:00:00Z")}, true};
  auto paths = store.write_sync_log(r);
  ASSERT_FALSE(paths.has_value());
  EXPECT_EQ(paths.error().code, LogError::Code::Io);
  EXPECT_EQ(count(store, "sync_logs"), 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "a" / "2023" / "01" / "01" / "2023-01-01T00-00-00Z_pre.stdout"));
}

TEST(LogSyncWrite, AnotherWriterHoldingTheLockFailsAfterTheBusyTimeout) {
  TempDir dir;
  auto store = open_log_store(dir);
  auto other = Database::open((dir / "logs.db").string());
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(other->execute_batch("BEGIN IMMEDIATE").has_value());

  const auto start = std::chrono::steady_clock::now();
  auto r = store.write_sync_log(SyncExecutionResult{"x1", "a", {stage(Stage::Run, "2024-05-01T00:00:00Z")}, true});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "sqlite error: database is locked");
  EXPECT_GE(waited, std::chrono::milliseconds(LogStore::kBusyTimeoutMs - 100));

  // Once the other writer is done, nothing of the failed call is there and
  // the store writes again.
  ASSERT_TRUE(other->execute_batch("COMMIT").has_value());
  EXPECT_EQ(count(store, "sync_logs"), 0);
  EXPECT_TRUE(store.write_sync_evaluation("x1", "v1").has_value());
}

}  // namespace log_sync_write_test
