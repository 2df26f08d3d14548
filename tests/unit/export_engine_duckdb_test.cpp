// The export engine end to end against the DuckDB engine of the duckdb
// stand-in: rows land once, watermarks move only after the merge, and
// exports of one table never overlap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>

#include "runtime/async/stop.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/export/dry_run.hpp"
#include "runtime/export/merge_sql.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/trace/event.hpp"
#include "support/env.hpp"
#include "support/export_logs.hpp"

namespace export_engine_duckdb_test {

using tarv::exporting::ExportResult;
using tarv::exporting::ExportTable;
using tarv::warehouse::duckdb::DuckDbConnection;
using tarv::test::ExportFixture;
using tarv::test::read_file;

namespace {

std::vector<ExportResult> results(std::int64_t e, std::int64_t s, std::int64_t l) {
  return {{"evaluate_logs", e}, {"sync_logs", s}, {"sync_evaluations", l}};
}

}  // namespace

TEST(ExportEngineDuckDb, RowsLandOnceAndWatermarksHoldTheLastRowIds) {
  ExportFixture fx;
  fx.add_evaluations(1, 3);
  fx.add_sync("x1", "/nowhere/out", "");
  fx.add_sync("x2", "", "");
  fx.add_links(1, 2);

  EXPECT_EQ(fx.export_all(fx.duckdb), results(3, 2, 2));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 3);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.sync_logs"), 2);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.sync_evaluations"), 2);
  // Without an object store the local paths are exported unchanged.
  EXPECT_EQ(fx.warehouse("SELECT stdout_path FROM main.sync_logs WHERE execution_id = 'x1'"), "/nowhere/out");
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":3})");
  EXPECT_EQ(read_file(fx.watermarks() / "sync_logs.json"), R"({"last_rowid":2})");
  EXPECT_EQ(read_file(fx.watermarks() / "sync_evaluations.json"), R"({"last_rowid":2})");

  // Nothing new: nothing sent, nothing moves.
  EXPECT_EQ(fx.export_all(fx.duckdb), results(0, 0, 0));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 3);
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":3})");

  // One new row: only it is sent.
  fx.add_evaluations(4, 4);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}),
            (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 4);
  EXPECT_EQ(fx.warehouse("SELECT count(DISTINCT evaluation_id) FROM main.evaluate_logs"), 4);
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":4})");
}

TEST(ExportEngineDuckDb, RowsSentAgainAreNotDuplicated) {
  ExportFixture fx;
  fx.add_evaluations(1, 3);
  ASSERT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  // As after a watermark write that failed behind a successful merge.
  ASSERT_TRUE(tarv::exporting::write_watermark(fx.watermarks(), ExportTable::EvaluateLogs, 1));
  fx.add_evaluations(4, 4);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 4);
}

TEST(ExportEngineDuckDb, AFailingLoadLeavesTheWatermarkAndTheNextExportSendsTheRowsAgain) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  // A directory where the database file should be: the tool cannot open it.
  std::filesystem::create_directories(fx.dir / "not-a-database");
  DuckDbConnection broken((fx.dir / "not-a-database").string());
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(broken), results(-1, 0, 0));
  auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[0].name, "table");
  EXPECT_EQ(warnings[0].fields[0].value, "evaluate_logs");
  EXPECT_EQ(warnings[0].fields[1].name, "e");
  EXPECT_EQ(warnings[0].fields[1].value.rfind("connection error: ", 0), 0u) << warnings[0].fields[1].value;
  EXPECT_FALSE(std::filesystem::exists(fx.watermarks() / "evaluate_logs.json"));

  EXPECT_EQ(fx.export_all(fx.duckdb), results(2, 0, 0));
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":2})");
}

// A dataset (schema) that does not exist fails every table with DuckDB's
// own words, and the WARN's error field ends with them: no line break
// after them, no empty line in the log.
TEST(ExportEngineDuckDb, AMissingSchemaFailsEachTableWithTheToolsMessageAlone) {
  ExportFixture fx;
  fx.add_evaluations(1, 1);
  fx.add_sync("x1", "", "");
  fx.add_links(1, 1);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {}, "nope"), results(-1, -1, -1));
  auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(warnings.size(), 3u);
  for (const auto& w : warnings) {
    const std::string& e = w.fields[1].value;
    EXPECT_EQ(e.rfind("connection error: query failed: ", 0), 0u) << e;
    EXPECT_NE(e.find("nope"), std::string::npos) << e;
    ASSERT_FALSE(e.empty());
    EXPECT_NE(e.back(), '\n') << e;
  }
}

TEST(ExportEngineDuckDb, ABadDatasetNameFailsEveryTableBeforeAnySql) {
  ExportFixture fx;
  fx.add_evaluations(1, 1);
  for (std::string dataset : {"", "main\"; DROP TABLE x; --", "a.b", "d`s", "dé"}) {
    tarv::log::Capture capture;
    EXPECT_EQ(fx.export_all(fx.duckdb, {}, dataset), results(-1, -1, -1)) << dataset;
    auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0].fields[1].value.rfind("I/O error: invalid dataset name", 0), 0u) << warnings[0].fields[1].value;
  }
  EXPECT_FALSE(std::filesystem::exists(fx.dir / "warehouse.duckdb"));
}

TEST(ExportEngineDuckDb, TheWorkingDirectoryIsGoneAfterTheCall) {
  ExportFixture fx;
  fx.add_evaluations(1, 1);
  tarv::test::TempDir tmp;
  tarv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
  DuckDbConnection broken((fx.dir / "missing" / "x.duckdb").string());
  EXPECT_EQ(fx.export_all(broken, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

namespace {

// Whether an export is writing its extraction file under `tmp`.
bool extracting_into(const std::filesystem::path& tmp) {
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code size_ec;
    if (it->path().extension() == ".jsonl" && std::filesystem::file_size(it->path(), size_ec) > 0 && !size_ec) {
      return true;
    }
  }
  return false;
}

}  // namespace

// The DuckDB warehouse, to be changed in one call or another.
class Forwarding : public tarv::warehouse::Connection {
 public:
  explicit Forwarding(const DuckDbConnection& inner) : inner_(inner) {}
  tarv::async::Task<tarv::Expected<nlohmann::json, tarv::warehouse::ConnectionError>> query_scalar(
      std::string sql) const override {
    return inner_.query_scalar(std::move(sql));
  }
  tarv::Expected<std::string, tarv::warehouse::ConnectionError> freshness_sql(
      const std::string& table, const std::optional<std::string>& column) const override {
    return inner_.freshness_sql(table, column);
  }
  tarv::platform::sql::Dialect sql_dialect() const override { return inner_.sql_dialect(); }
  tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> execute_sql(std::string sql) const override {
    return inner_.execute_sql(std::move(sql));
  }
  tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> load_jsonl(
      std::string dataset, std::string table, std::filesystem::path path,
      std::vector<tarv::warehouse::Column> columns) const override {
    return inner_.load_jsonl(std::move(dataset), std::move(table), std::move(path), std::move(columns));
  }

 protected:
  const DuckDbConnection& inner_;
};

// The DuckDB warehouse, except that the statement after the load (the
// target's creation) requests the stop and then waits to be cancelled:
// a Ctrl-C that comes between the load and the drop.
class StopAfterLoad : public Forwarding {
 public:
  StopAfterLoad(const DuckDbConnection& inner, std::shared_ptr<tarv::async::StopSource> stop)
      : Forwarding(inner), stop_(std::move(stop)) {}
  tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> execute_sql(std::string sql) const override {
    if (sql.starts_with("DROP")) return inner_.execute_sql(std::move(sql));
    return stop_then_wait(stop_);
  }

 private:
  static tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> stop_then_wait(
      std::shared_ptr<tarv::async::StopSource> stop) {
    stop->request();
    co_await tarv::async::sleep_for(std::chrono::minutes(1));
    co_return tarv::Expected<void, tarv::warehouse::ConnectionError>();
  }
  std::shared_ptr<tarv::async::StopSource> stop_;
};

// The DuckDB warehouse whose first load requests the stop and, once
// cancelled, answers as a warehouse client does with an aborted transfer:
// an ordinary failure, no exception. Later loads go through.
class CancelledLoad : public Forwarding {
 public:
  CancelledLoad(const DuckDbConnection& inner, std::shared_ptr<tarv::async::StopSource> stop)
      : Forwarding(inner), stop_(std::move(stop)) {}
  tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> load_jsonl(
      std::string dataset, std::string table, std::filesystem::path path,
      std::vector<tarv::warehouse::Column> columns) const override {
    if (++loads_ > 1) {
      return inner_.load_jsonl(std::move(dataset), std::move(table), std::move(path), std::move(columns));
    }
    return stop_then_fail(stop_);
  }
  int loads() const { return loads_; }

 private:
  static tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> stop_then_fail(
      std::shared_ptr<tarv::async::StopSource> stop) {
    stop->request();
    try {
      co_await tarv::async::sleep_for(std::chrono::minutes(1));
    } catch (const boost::system::system_error&) {
      co_return tarv::fail(tarv::warehouse::ConnectionError::http("request for url (load) was cancelled"));
    }
    co_return tarv::Expected<void, tarv::warehouse::ConnectionError>();
  }
  std::shared_ptr<tarv::async::StopSource> stop_;
  mutable std::atomic<int> loads_{0};
};

TEST(ExportEngineDuckDb, AStopEndsTheExportWhenTheLoadAnswersItWithAnOrdinaryFailure) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  fx.add_sync("x1", "", "");
  fx.add_links(1, 1);
  auto stop = std::make_shared<tarv::async::StopSource>();
  CancelledLoad connection(fx.duckdb, stop);
  auto exported = tarv::async::block_on_until_stopped(tarv::async::shared_runtime(),
                                                      tarv::exporting::export_all(fx.inputs(&connection), {}), stop);
  EXPECT_FALSE(exported);
  // No later table was loaded, and the stopped one left no staging table.
  EXPECT_EQ(connection.loads(), 1);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM information_schema.tables"), 0);
  for (ExportTable table : {ExportTable::EvaluateLogs, ExportTable::SyncLogs, ExportTable::SyncEvaluations}) {
    EXPECT_EQ(tarv::exporting::read_watermark(fx.watermarks(), table).value(), 0);
  }
}

TEST(ExportEngineDuckDb, StoppedBetweenLoadAndDropLeavesNoStagingTable) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  auto stop = std::make_shared<tarv::async::StopSource>();
  StopAfterLoad connection(fx.duckdb, stop);
  std::vector<ExportTable> tables{ExportTable::EvaluateLogs};
  // However slow the DuckDB tool is on this machine.
  auto inputs = fx.inputs(&connection);
  inputs.drop_after_stop = std::chrono::minutes(10);
  auto exported = tarv::async::block_on_until_stopped(
      tarv::async::shared_runtime(), tarv::exporting::export_all(std::move(inputs), std::move(tables)), stop);
  EXPECT_FALSE(exported);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '%staging%'"), 0);
  EXPECT_EQ(tarv::exporting::read_watermark(fx.watermarks(), ExportTable::EvaluateLogs).value(), 0);
}

// Stopped while the rows are being extracted: the extraction still runs
// to its end on the blocking pool, and must own the file and the store it
// uses, since the export's own frame is gone by then.
TEST(ExportEngineDuckDb, StoppedDuringTheExtractionLeavesItWhatItUses) {
  ExportFixture fx;
  fx.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200000) "
      "INSERT INTO evaluate_logs SELECT 'e' || i, 'c', 'a', 'SQL', '2024-01-01T00:00:00Z', "
      "'2024-01-01T00:00:01Z', 'Ready', '', '2024-01-01' FROM n");
  tarv::test::TempDir tmp;
  tarv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
  tarv::async::Runtime rt(2);
  auto stop = std::make_shared<tarv::async::StopSource>();
  std::thread stopper([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!extracting_into(tmp.path()) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    stop->request();
  });
  // The export's own store: nothing else keeps it once the export is gone.
  auto inputs = fx.inputs(&fx.duckdb);
  inputs.store = std::make_shared<tarv::log::LogStore>(tarv::test::open_log_store(fx.dir));
  std::vector<ExportTable> tables{ExportTable::EvaluateLogs};
  auto exported = tarv::async::block_on_until_stopped(
      rt, tarv::exporting::export_all(std::move(inputs), std::move(tables)), stop);
  stopper.join();
  EXPECT_FALSE(exported);
  rt.shutdown();  // after the extraction left on the pool has ended
  EXPECT_EQ(tarv::exporting::read_watermark(fx.watermarks(), ExportTable::EvaluateLogs).value(), 0);
}

// The DuckDB warehouse, refusing every DROP: a warehouse that fails or
// times out the drop of a staging table.
class RefusingDrops : public Forwarding {
 public:
  using Forwarding::Forwarding;
  tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> execute_sql(std::string sql) const override {
    if (sql.starts_with("DROP")) return refuse();
    return inner_.execute_sql(std::move(sql));
  }

 private:
  static tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> refuse() {
    co_return tarv::fail(tarv::warehouse::ConnectionError::query("drop refused"));
  }
};

namespace {

std::int64_t staging_tables(ExportFixture& fx) {
  return fx.warehouse("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '_staging%'");
}

}  // namespace

TEST(ExportEngineDuckDb, AStagingTableLeftByAFailedDropIsDroppedByALaterExportOnceNoLiveExportCanOwnIt) {
  using std::chrono::system_clock;
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  RefusingDrops refusing(fx.duckdb);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(refusing, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  ASSERT_EQ(staging_tables(fx), 1);
  EXPECT_EQ(capture.find(tarv::log::Level::Warn, "export: failed to drop staging table").size(), 1u);

  // An export soon after keeps it: it could be a live export's.
  fx.add_evaluations(3, 3);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(staging_tables(fx), 1);

  // Later, when it is old enough, the next export drops it, but not the
  // staging table of an export running now on another host (made by
  // hand here, as that export names it) nor another table's.
  const auto later = system_clock::now() + tarv::exporting::kLeftoverStagingAge + std::chrono::minutes(1);
  const std::string live = tarv::exporting::staging_table(ExportTable::EvaluateLogs, later - std::chrono::minutes(50));
  const std::string other = tarv::exporting::staging_table(ExportTable::SyncLogs, later - std::chrono::hours(5));
  ASSERT_TRUE(tarv::test::run_task(fx.duckdb.execute_sql("CREATE TABLE main.\"" + live + "\" AS SELECT 1 AS x; CREATE TABLE main.\"" + other + "\" AS SELECT 1 AS x")));
  ASSERT_EQ(staging_tables(fx), 3);
  fx.add_evaluations(4, 4);
  auto inputs = fx.inputs(&fx.duckdb);
  inputs.clock = [later] { return later; };
  EXPECT_EQ(tarv::test::run_task(tarv::exporting::export_all(std::move(inputs), {ExportTable::EvaluateLogs})),
            (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(fx.warehouse("SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables "
                         "WHERE table_name LIKE '_staging%'"),
            live + "," + other);
  auto dropped = capture.find(tarv::log::Level::Info, "export: dropped a staging table left behind");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].fields[1].value.rfind("_staging_evaluate_logs_t", 0), 0u);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 4);
}

namespace {

// A directory holding a "duckdb" that runs the stand-in, each DROP only
// after the shell commands `before_drop` (a sleep: a DuckDB tool slowed
// down by a busy machine or by another export holding the database file).
std::string duckdb_path_with(const std::filesystem::path& dir, const std::string& before_drop) {
  const std::filesystem::path bin = dir / "slow-bin";
  std::filesystem::create_directories(bin);
  tarv::test::write_file(bin / "duckdb", "#!/bin/sh\nfor sql; do :; done\ncase \"$sql\" in DROP*) " + before_drop + ";; esac\nexec '" +
                                             std::string(TARV_SOURCE_DIR) + "/tools/bin/duckdb' \"$@\"\n");
  std::filesystem::permissions(bin / "duckdb", std::filesystem::perms::owner_all);
  const char* path = std::getenv("PATH");
  return bin.string() + ":" + (path ? path : "/usr/bin:/bin");
}

// The processes of the process group `group` that are not zombies.
int running_in_group(int group) {
  int running = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;  // ended meanwhile
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    char state = 0;
    int ppid = 0;
    int pgrp = 0;
    if (rest >> state >> ppid >> pgrp && pgrp == group && state != 'Z') ++running;
  }
  return running;
}

}  // namespace

// The drop of a staging table is not cut short when nothing stops the
// export, however long the tool takes.
TEST(ExportEngineDuckDb, ADropSlowerThanAStopsLimitStillDropsTheStagingTable) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  const int delay = std::chrono::duration_cast<std::chrono::seconds>(tarv::exporting::kDropAfterStop).count() + 2;
  tarv::test::ScopedEnv path("PATH", duckdb_path_with(fx.dir.path(), "sleep " + std::to_string(delay)).c_str());
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  EXPECT_TRUE(capture.find(tarv::log::Level::Warn, "export: failed to drop staging table").empty());
  EXPECT_EQ(staging_tables(fx), 0);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 2);
}

// The DuckDB warehouse whose DROP requests the stop (a Ctrl-C while the
// drop runs) and answers after `answer_after`, or drops with DuckDB.
class StopDuringDrop : public Forwarding {
 public:
  StopDuringDrop(const DuckDbConnection& inner, std::shared_ptr<tarv::async::StopSource> stop,
                 std::chrono::milliseconds answer_after)
      : Forwarding(inner), stop_(std::move(stop)), answer_after_(answer_after) {}
  tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> execute_sql(std::string sql) const override {
    if (!sql.starts_with("DROP")) return inner_.execute_sql(std::move(sql));
    return stop_then_drop(&inner_, stop_, answer_after_, std::move(sql));
  }

 private:
  static tarv::async::Task<tarv::Expected<void, tarv::warehouse::ConnectionError>> stop_then_drop(
      const DuckDbConnection* inner, std::shared_ptr<tarv::async::StopSource> stop,
      std::chrono::milliseconds answer_after, std::string sql) {
    stop->request();
    // The stop reaches the drop while it waits here.
    co_await tarv::async::sleep_for(answer_after);
    co_return co_await inner->execute_sql(std::move(sql));
  }
  std::shared_ptr<tarv::async::StopSource> stop_;
  std::chrono::milliseconds answer_after_;
};

// A stop that comes while the staging table is being dropped lets the
// drop finish (within the time a stop leaves it), then ends the export.
TEST(ExportEngineDuckDb, AStopDuringTheDropStillDropsTheStagingTable) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  auto stop = std::make_shared<tarv::async::StopSource>();
  StopDuringDrop connection(fx.duckdb, stop, std::chrono::milliseconds(500));
  auto inputs = fx.inputs(&connection);
  inputs.drop_after_stop = std::chrono::minutes(10);  // however slow the DuckDB tool is
  tarv::log::Capture capture;
  auto exported = tarv::async::block_on_until_stopped(
      tarv::async::shared_runtime(), tarv::exporting::export_all(std::move(inputs), {ExportTable::EvaluateLogs}), stop);
  EXPECT_FALSE(exported);
  EXPECT_TRUE(capture.find(tarv::log::Level::Warn, "export: failed to drop staging table").empty());
  EXPECT_EQ(staging_tables(fx), 0);
  // Merged, but stopped before the watermark moved: sent again next time.
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 2);
  EXPECT_EQ(tarv::exporting::read_watermark(fx.watermarks(), ExportTable::EvaluateLogs).value(), 0);
}

// A drop that does not answer still ends a stopped export once the time a
// stop leaves it has passed.
TEST(ExportEngineDuckDb, AStopEndsADropThatDoesNotAnswerWithinItsTime) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  auto stop = std::make_shared<tarv::async::StopSource>();
  StopDuringDrop connection(fx.duckdb, stop, std::chrono::minutes(10));
  auto inputs = fx.inputs(&connection);
  inputs.drop_after_stop = std::chrono::seconds(1);
  tarv::log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto exported = tarv::async::block_on_until_stopped(
      tarv::async::shared_runtime(), tarv::exporting::export_all(std::move(inputs), {ExportTable::EvaluateLogs}), stop);
  EXPECT_FALSE(exported);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  auto warnings = capture.find(tarv::log::Level::Warn, "export: failed to drop staging table");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[2].value, "no answer within 1 s after the stop");
  EXPECT_EQ(staging_tables(fx), 1);
}

// A stop while the DuckDB tool hangs on the drop: once the time a stop
// leaves the drop has passed, the tool is killed with what it started,
// and the export ends.
TEST(ExportEngineDuckDb, AStopDuringAHangingDropKillsTheToolOnceItsTimeIsUp) {
  ExportFixture fx;
  fx.add_evaluations(1, 2);
  const auto started = fx.dir.path() / "drop-started";
  tarv::test::ScopedEnv path(
      "PATH", duckdb_path_with(fx.dir.path(), "echo $$ > '" + started.string() + ".tmp'; mv '" + started.string() +
                                                  ".tmp' '" + started.string() + "'; sleep 600")
                  .c_str());
  auto stop = std::make_shared<tarv::async::StopSource>();
  auto inputs = fx.inputs(&fx.duckdb);
  inputs.drop_after_stop = std::chrono::seconds(1);
  tarv::log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto exported = tarv::async::block_on_until_stopped(
      tarv::async::shared_runtime(), tarv::exporting::export_all(std::move(inputs), {ExportTable::EvaluateLogs}), stop,
      [&] { return std::filesystem::exists(started); });
  EXPECT_FALSE(exported);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(5));
  auto warnings = capture.find(tarv::log::Level::Warn, "export: failed to drop staging table");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[2].value, "no answer within 1 s after the stop");
  // The tool ran as the leader of its own process group: nothing of it is
  // left running (a killed grandchild may stay a zombie until init reaps it).
  const int group = std::stoi(read_file(started));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (running_in_group(group) > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running_in_group(group), 0);
}

TEST(ExportEngineDuckDb, TwoExportsOfOneTableStartedTogetherSendEachRowOnce) {
  ExportFixture fx;
  fx.add_evaluations(1, 20);
  std::vector<ExportResult> first, second;
  auto run = [&fx](std::vector<ExportResult>& out) {
    auto store = std::make_shared<tarv::log::LogStore>(tarv::test::open_log_store(fx.dir));
    DuckDbConnection connection(fx.duckdb.path());
    tarv::exporting::ExportInputs inputs{std::move(store), &connection, "main", fx.watermarks(), nullptr};
    out = tarv::test::run_task(tarv::exporting::export_all(std::move(inputs), {ExportTable::EvaluateLogs}));
  };
  std::thread a(run, std::ref(first));
  std::thread b(run, std::ref(second));
  a.join();
  b.join();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // One of them sent all rows, the other found nothing left to send.
  EXPECT_EQ(first[0].rows_exported + second[0].rows_exported, 20);
  EXPECT_EQ(std::min(first[0].rows_exported, second[0].rows_exported), 0);
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 20);
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":20})");
}

}  // namespace export_engine_duckdb_test

namespace export_engine_duckdb_test {

namespace {

// The rows of n lock waits in sync_logs: no exit code and no output paths.
void add_lock_rows(ExportFixture& fx, int from, int to) {
  for (int i = from; i <= to; ++i) {
    fx.exec("INSERT INTO sync_logs VALUES ('w" + std::to_string(i) + "','lock_retry_1','a','waiting',"
            "'2024-01-01T00:00:00Z','2024-01-01T00:00:00Z',NULL,NULL,NULL,'2024-01-01')");
  }
}

// n finished stages with an exit code and both output paths.
void add_stage_rows(ExportFixture& fx, int from, int to) {
  for (int i = from; i <= to; ++i) {
    const std::string n = std::to_string(i);
    fx.exec("INSERT INTO sync_logs VALUES ('r" + n + "','run','a','sync','2024-01-01T00:00:00Z',"
            "'2024-01-01T00:00:05Z'," + n + ",'/logs/r" + n + ".out','/logs/r" + n + ".err','2024-01-01')");
  }
}

std::string column_types(ExportFixture& fx, const std::string& table) {
  return fx.warehouse("SELECT string_agg(column_name || ' ' || data_type, ', ' ORDER BY column_name) AS t FROM "
                      "information_schema.columns WHERE table_schema = 'main' AND table_name = '" + table + "'")
      .get<std::string>();
}

}  // namespace

// A first batch whose output paths and exit codes are all null no longer
// decides the target's types: the rows with paths that follow load too.
TEST(ExportEngineDuckDb, AFirstBatchOfNullColumnsDoesNotTypeTheTarget) {
  ExportFixture fx;
  add_lock_rows(fx, 1, 5);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncLogs}), (std::vector<ExportResult>{{"sync_logs", 5}}));
  add_stage_rows(fx, 1, 5);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncLogs}), (std::vector<ExportResult>{{"sync_logs", 5}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.sync_logs"), 10);
  EXPECT_EQ(fx.warehouse("SELECT stderr_path FROM main.sync_logs WHERE execution_id = 'r3'"), "/logs/r3.err");
  EXPECT_EQ(fx.warehouse("SELECT sum(exit_code) FROM main.sync_logs"), 15);
  EXPECT_EQ(column_types(fx, "sync_logs"),
            "asset_name VARCHAR, date VARCHAR, execution_id VARCHAR, exit_code BIGINT, finished_at VARCHAR, "
            "stage VARCHAR, started_at VARCHAR, stderr_path VARCHAR, stdout_path VARCHAR, sync_type VARCHAR");
}

// A target an earlier version made from the types it inferred from a first
// batch of lock rows (JSON for the null columns, TIMESTAMP and DATE for
// the times) takes the rows with paths, converted on the way in.
TEST(ExportEngineDuckDb, ATargetTypedByAnEarlierVersionStillLoads) {
  const std::string kGuessedTypes =
      "asset_name VARCHAR, date DATE, execution_id VARCHAR, exit_code JSON, finished_at TIMESTAMP, "
      "stage VARCHAR, started_at TIMESTAMP, stderr_path JSON, stdout_path JSON, sync_type VARCHAR";
  ExportFixture fx;
  const auto old_batch = fx.dir / "old.jsonl";
  tarv::test::write_file(old_batch,
                         "{\"asset_name\":\"a\",\"date\":\"2024-01-01\",\"execution_id\":\"w0\",\"exit_code\":null,"
                         "\"finished_at\":\"2024-01-01T00:00:00Z\",\"stage\":\"lock_retry_1\",\"started_at\":"
                         "\"2024-01-01T00:00:00Z\",\"stderr_path\":null,\"stdout_path\":null,\"sync_type\":\"waiting\"}\n");
  auto made = tarv::test::run_task(fx.duckdb.execute_sql(
      "CREATE TABLE main.sync_logs AS SELECT * FROM read_json_auto('" + old_batch.string() + "')"));
  ASSERT_TRUE(made) << made.error().display();
  ASSERT_EQ(column_types(fx, "sync_logs"), kGuessedTypes);

  add_lock_rows(fx, 1, 2);
  add_stage_rows(fx, 1, 3);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncLogs}), (std::vector<ExportResult>{{"sync_logs", 5}}));
  EXPECT_TRUE(capture.find(tarv::log::Level::Warn, "failed to export").empty());
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.sync_logs"), 6);
  // The table keeps its types; a path is a JSON string in it.
  EXPECT_EQ(fx.warehouse("SELECT stderr_path ->> '$' FROM main.sync_logs WHERE execution_id = 'r2'"), "/logs/r2.err");
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.sync_logs WHERE stdout_path IS NULL"), 3);
  EXPECT_EQ(column_types(fx, "sync_logs"), kGuessedTypes);
  // Sent again (a watermark behind the target), nothing is doubled.
  ASSERT_TRUE(tarv::exporting::write_watermark(fx.watermarks(), ExportTable::SyncLogs, 0));
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncLogs}), (std::vector<ExportResult>{{"sync_logs", 5}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.sync_logs"), 6);
}

TEST(ExportEngineDuckDb, ATargetWithoutAColumnNamesItAndTheRemedy) {
  ExportFixture fx;
  ASSERT_TRUE(tarv::test::run_task(
      fx.duckdb.execute_sql("CREATE TABLE main.sync_evaluations (execution_id JSON)")));
  fx.add_links(1, 1);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncEvaluations}),
            (std::vector<ExportResult>{{"sync_evaluations", -1}}));
  auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[1].value,
            "connection error: query failed: cannot export into main.sync_evaluations: it has no column "
            "evaluation_id; add it (ALTER TABLE main.sync_evaluations ADD COLUMN evaluation_id VARCHAR)");
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM information_schema.tables WHERE table_name LIKE '%staging%'"), 0);
}

// A JSON column of a target typed by an earlier version holds a text as a
// JSON string, whatever the text and whatever else its batch holds.
TEST(ExportEngineDuckDb, ATextGoesIntoAJsonColumnAsAStringInEveryBatch) {
  ExportFixture fx;
  ASSERT_TRUE(tarv::test::run_task(
      fx.duckdb.execute_sql("CREATE TABLE main.sync_evaluations (evaluation_id VARCHAR, execution_id JSON)")));
  // A batch whose texts all read as JSON, then one where one does not.
  fx.exec("INSERT INTO sync_evaluations VALUES ('123','e1'), ('null','e2')");
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncEvaluations}),
            (std::vector<ExportResult>{{"sync_evaluations", 2}}));
  fx.exec("INSERT INTO sync_evaluations VALUES ('123','e3'), ('x4','e4')");
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::SyncEvaluations}),
            (std::vector<ExportResult>{{"sync_evaluations", 2}}));
  EXPECT_EQ(fx.warehouse("SELECT string_agg(evaluation_id || '=' || CAST(execution_id AS VARCHAR) || ':' || "
                         "json_type(execution_id), ' ' ORDER BY evaluation_id) FROM main.sync_evaluations"),
            "e1=\"123\":VARCHAR e2=\"null\":VARCHAR e3=\"123\":VARCHAR e4=\"x4\":VARCHAR");
}

// A time column an earlier version typed DATE or TIMESTAMP takes the texts
// that read as such; one that does not stops the table with the column
// named and the statement that mends it, after which the rows go out.
TEST(ExportEngineDuckDb, ADateColumnThatAValueCannotFillNamesItAndTheRemedy) {
  ExportFixture fx;
  ASSERT_TRUE(tarv::test::run_task(fx.duckdb.execute_sql(
      "CREATE TABLE main.evaluate_logs (evaluation_id VARCHAR, condition_name VARCHAR, asset_name VARCHAR, "
      "condition_type VARCHAR, started_at TIMESTAMP, finished_at TIMESTAMP, result VARCHAR, detail VARCHAR, "
      "date DATE)")));
  fx.add_evaluations(1, 2);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  fx.exec("INSERT INTO evaluate_logs VALUES ('e3','c','a','SQL','2024-01-01T00:00:00Z','2024-01-01T00:00:01Z',"
          "'Ready','','the first of May')");
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", -1}}));
  auto warnings = capture.find(tarv::log::Level::Warn, "failed to export");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[1].value,
            "connection error: query failed: cannot export into main.evaluate_logs: its column date has the type "
            "DATE, which cannot hold every value of the log table's date; change its type to VARCHAR (ALTER TABLE "
            "main.evaluate_logs ALTER COLUMN date TYPE VARCHAR)");
  EXPECT_EQ(staging_tables(fx), 0);

  ASSERT_TRUE(tarv::test::run_task(
      fx.duckdb.execute_sql("ALTER TABLE main.evaluate_logs ALTER COLUMN date TYPE VARCHAR")));
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(fx.warehouse("SELECT date FROM main.evaluate_logs WHERE evaluation_id = 'e3'"), "the first of May");
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 3);
}

namespace {

// Deletes logs.db (as a user or a cleaner might) and opens the new one the
// log writer makes in its place.
void recreate_log_database(ExportFixture& fx) {
  for (const char* name : {"logs.db", "logs.db-wal", "logs.db-shm"}) std::filesystem::remove(fx.dir / name);
  fx.store = tarv::test::open_log_store(fx.dir);
}

std::int64_t dry_run_count(ExportFixture& fx) {
  auto counted = tarv::exporting::dry_run_all(fx.dir / "logs.db", fx.dir / "logs", fx.watermarks(),
                                              std::vector<ExportTable>{ExportTable::EvaluateLogs});
  if (!counted) throw std::runtime_error(counted.error().display());
  return counted->front().count;
}

}  // namespace

// A logs.db made anew starts again at row id 1: the old watermark is not
// its own, and its rows are exported from the first, each once, whether
// it has fewer rows than the watermark or has grown past it.
TEST(ExportEngineDuckDb, ARecreatedLogDatabaseIsExportedFromItsFirstRow) {
  ExportFixture fx;
  fx.add_evaluations(1, 3);
  ASSERT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":3})");
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.last_row"), R"({"last_rowid":3,"key":["e3","c"]})");

  // Fewer rows than the watermark.
  recreate_log_database(fx);
  fx.add_evaluations(10, 11);
  EXPECT_EQ(dry_run_count(fx), 2);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  auto warnings = capture.find(tarv::log::Level::Warn,
                               "export: the watermark is of another log database, exporting the table from its first row");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields[1].value, "3");
  EXPECT_EQ(dry_run_count(fx), 0);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 0}}));

  // Grown past the watermark of the one before.
  recreate_log_database(fx);
  fx.add_evaluations(20, 24);
  EXPECT_EQ(dry_run_count(fx), 5);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 5}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 10);
  EXPECT_EQ(fx.warehouse("SELECT count(DISTINCT evaluation_id) FROM main.evaluate_logs"), 10);
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.last_row"), R"({"last_rowid":5,"key":["e24","c"]})");
  fx.add_evaluations(25, 25);
  EXPECT_EQ(dry_run_count(fx), 1);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 11);
}

// An export killed between the renames of its two watermark files leaves
// the last-row file ahead of the watermark. A logs.db made anew afterwards
// still has every row exported, once.
TEST(ExportEngineDuckDb, AKillBetweenTheWatermarkFilesThenANewLogDatabaseSendsEveryRowOnce) {
  ExportFixture fx;
  fx.add_evaluations(1, 3);
  ASSERT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  // The export of rows 4 to 6 merged them, wrote its files and renamed the
  // last-row file over the old one, then was killed.
  fx.add_evaluations(4, 6);
  ASSERT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  tarv::test::write_file(fx.watermarks() / "evaluate_logs.json", R"({"last_rowid":3})");
  ASSERT_EQ(read_file(fx.watermarks() / "evaluate_logs.last_row"), R"({"last_rowid":6,"key":["e6","c"]})");

  recreate_log_database(fx);
  fx.add_evaluations(10, 15);
  EXPECT_EQ(dry_run_count(fx), 6);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 6}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 12);
  EXPECT_EQ(fx.warehouse("SELECT count(DISTINCT evaluation_id) FROM main.evaluate_logs"), 12);
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":6})");
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.last_row"), R"({"last_rowid":6,"key":["e15","c"]})");
}

// A watermark write killed before its rename leaves its temporary file
// in "watermarks"; an export removes such files unless a writer still
// holds its flock on one, or it was written too recently to tell.
TEST(ExportEngineDuckDb, AnExportRemovesTheTemporaryFilesThatKilledWatermarkWritesLeft) {
  struct Case {
    const char* name;
    bool held;
    std::chrono::seconds age;
    bool removed;
  };
  const Case cases[] = {
      {"left by a killed writer", false, std::chrono::hours(24), true},
      {"held by a live writer", true, std::chrono::hours(24), false},
      {"just made, not yet locked", false, std::chrono::seconds(0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExportFixture fx;
    fx.add_evaluations(1, 2);
    std::filesystem::create_directories(fx.watermarks());
    // Any process id: another container's, or one given out again.
    const auto temp = fx.watermarks() / ".tarv-1-7-00000000000000ab.tmp";
    tarv::test::write_file(temp, R"({"last_rowid":2})");
    std::filesystem::last_write_time(temp, std::filesystem::file_time_type::clock::now() - c.age);
    const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    if (c.held) {
      ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
    ::close(fd);
    EXPECT_EQ(std::filesystem::exists(temp), !c.removed);
    // The export's own writes left nothing behind.
    std::size_t temps = 0;
    for (const auto& entry : std::filesystem::directory_iterator(fx.watermarks())) {
      if (entry.path().extension() == ".tmp") ++temps;
    }
    EXPECT_EQ(temps, c.removed ? 0u : 1u);
  }
}

// The same kill on the same logs.db: the watermark counts, and the rows
// after it, which are in the warehouse already, are not doubled.
TEST(ExportEngineDuckDb, AKillBetweenTheWatermarkFilesOnTheSameLogDatabaseSendsNothingTwice) {
  ExportFixture fx;
  fx.add_evaluations(1, 6);
  ASSERT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 6}}));
  tarv::test::write_file(fx.watermarks() / "evaluate_logs.json", R"({"last_rowid":3})");
  EXPECT_EQ(dry_run_count(fx), 3);
  tarv::log::Capture capture;
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  EXPECT_TRUE(capture.find(tarv::log::Level::Warn,
                           "export: the watermark is of another log database, exporting the table from its first row")
                  .empty());
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 6);
}

// An emptied table under a watermark of another database is reported once.
TEST(ExportEngineDuckDb, AWatermarkOfAnotherDatabaseOverAnEmptyTableIsReportedOnce) {
  ExportFixture fx;
  fx.add_evaluations(1, 3);
  ASSERT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 3}}));
  recreate_log_database(fx);
  tarv::log::Capture capture;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 0}}));
  }
  EXPECT_EQ(capture.find(tarv::log::Level::Warn,
                         "export: the watermark is of another log database, exporting the table from its first row")
                .size(),
            1u);
  fx.add_evaluations(10, 11);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 2}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 5);
}

// A watermark written before its last-row file existed counts as it stands.
TEST(ExportEngineDuckDb, AWatermarkWithoutALastRowFileCounts) {
  ExportFixture fx;
  fx.add_evaluations(1, 3);
  ASSERT_TRUE(tarv::exporting::write_watermark(fx.watermarks(), ExportTable::EvaluateLogs, 2));
  EXPECT_EQ(dry_run_count(fx), 1);
  EXPECT_EQ(fx.export_all(fx.duckdb, {ExportTable::EvaluateLogs}), (std::vector<ExportResult>{{"evaluate_logs", 1}}));
  EXPECT_EQ(fx.warehouse("SELECT count(*) FROM main.evaluate_logs"), 1);
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.json"), R"({"last_rowid":3})");
  EXPECT_EQ(read_file(fx.watermarks() / "evaluate_logs.last_row"), R"({"last_rowid":3,"key":["e3","c"]})");
}

}  // namespace export_engine_duckdb_test
