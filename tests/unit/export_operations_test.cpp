// The export operations on a project directory: try_export with its
// gate, marker and events, export_for_config, dry_run_for_config and the
// connection looked up among the resources.
#include <gtest/gtest.h>

#include "runtime/async/runtime.hpp"
#include "runtime/config/config.hpp"
#include "runtime/export/operations.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "support/async.hpp"
#include "support/env.hpp"
#include "support/files.hpp"

namespace export_operations_test {

using tarv::exporting::ExportResult;
using tarv::log::Level;
using tarv::test::read_file;
using tarv::test::write_file;
namespace fs = std::filesystem;

namespace {

// Runs try_export to completion on a fresh runtime, passing the resources and project directories
// as strings.
void run_try_export(const fs::path& resources, const fs::path& project) {
  tarv::async::Runtime rt(2);
  rt.block_on(tarv::exporting::try_export(resources.string(), project.string()));
}

// A project: "tarv.yaml" (state directory inside the project), a
// resources directory with the DuckDB connection "wh", and a log store
// holding one row per table.
struct Project {
  tarv::test::TempDir dir;
  fs::path state() const { return dir / "state"; }
  fs::path resources() const { return dir / "resources"; }
  fs::path marker() const { return state() / "watermarks" / "_last_export_time"; }

  // The default `extra` gives an export section naming connection wh and dataset main, and an
  // empty string leaves tarv.yaml without one. `database` lets a test point the connection at
  // something that is not a database file.
  explicit Project(const std::string& extra = "export:\n  connection: wh\n  dataset: main\n",
                   const std::string& database = "warehouse.duckdb") {
    write_file(dir / "tarv.yaml", "tarvDir: " + state().string() + "\n" + extra);
    write_file(resources() / "connection.yaml",
               "apiVersion: tarv.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: wh\nspec:\n  type: duckdb\n"
               "  path: " + (dir / database).string() + "\n");
    // The state directory must exist before the log store is opened inside it.
    fs::create_directories(state());
    auto store = tarv::log::LogStore::open(state() / "logs.db", state() / "logs");
    // A constructor cannot use ASSERT macros, so setup failures are thrown and fail the test.
    if (!store) throw std::runtime_error(store.error().display());
    // Each log table gets one row, and the sync_evaluations row links sync x1 to evaluation e1, so
    // every table has exactly one row to export on the first run.
    auto rows = store->database().execute_batch(
        "INSERT INTO evaluate_logs VALUES ('e1','c','a','SQL','2024-01-01T00:00:00Z','2024-01-01T00:00:01Z',"
        "'Ready','','2024-01-01');"
        "INSERT INTO sync_logs VALUES ('x1','run','a','sync','s','f',0,NULL,NULL,'2024-01-01');"
        "INSERT INTO sync_evaluations VALUES ('x1','e1');");
    if (!rows) throw std::runtime_error(rows.error().display());
  }

  // The result is dereferenced without a check, which relies on the tarv.yaml written above
  // loading.
  tarv::config::TarvConfig config() const { return *tarv::config::load_config(dir.path()); }
  void try_export() const { run_try_export(resources(), dir.path()); }
};

// Expected results in the fixed order in which the export reports its three tables.
std::vector<ExportResult> all(std::int64_t e, std::int64_t s, std::int64_t l) {
  return {{"evaluate_logs", e}, {"sync_logs", s}, {"sync_evaluations", l}};
}

}  // namespace

TEST(TryExport, SilentWithoutConfigurationOrExportSection) {
  tarv::test::TempDir empty;
  tarv::test::TempDir broken;
  write_file(broken / "tarv.yaml", "export: [\n");
  Project no_section("");
  tarv::log::Capture capture;
  // No tarv.yaml, a tarv.yaml that fails to parse, and one without an export section all make
  // try_export return without logging anything.
  for (const fs::path& project : {empty.path(), broken.path(), no_section.dir.path()}) {
    run_try_export(project / "resources", project);
  }
  EXPECT_TRUE(capture.events().empty());
  // It also creates no watermarks directory, so the project is left as it was.
  EXPECT_FALSE(fs::exists(no_section.state() / "watermarks"));
}

TEST(TryExport, ExportsOnceAndThenWaitsForTheInterval) {
  Project p;
  // The fake clock starts at epoch second 1,700,000,000, which is the value the marker must
  // record.
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(1'700'000'000));
  {
    tarv::log::Capture capture;
    p.try_export();
    auto done = capture.find(Level::Info, "export complete");
    // There is one completion event per table, with fields for the table and its row count. Index
    // 1 is sync_logs.
    ASSERT_EQ(done.size(), 3u);
    EXPECT_EQ(done[1].fields[0].value, "sync_logs");
    EXPECT_EQ(done[1].fields[1].name, "rows");
    EXPECT_EQ(done[1].fields[1].value, "1");
    EXPECT_EQ(read_file(p.marker()), "1700000000");
  }
  {
    // 29 minutes is inside the default 30m interval, so the gate skips the export and nothing is
    // logged.
    clock.advance(std::chrono::minutes(29));
    tarv::log::Capture capture;
    p.try_export();
    EXPECT_TRUE(capture.events().empty());
  }
  {
    // 29 + 1 = 30 minutes, or 1800 s after the marker, makes the export due again, and the marker
    // becomes 1,700,000,000 + 1800 = 1,700,001,800.
    clock.advance(std::chrono::minutes(1));
    tarv::log::Capture capture;
    p.try_export();
    // Due again; nothing new, so every table reports 0 rows.
    auto done = capture.find(Level::Info, "export complete");
    ASSERT_EQ(done.size(), 3u);
    // Rows that were already exported are not exported again, so each table reports 0.
    EXPECT_EQ(done[0].fields[1].value, "0");
    EXPECT_EQ(read_file(p.marker()), "1700001800");
  }
}

TEST(TryExport, MarkerWrittenWhenEveryTableFailedButNotWhenTheConnectionIsMissing) {
  {
    Project p("export:\n  connection: wh\n  dataset: main\n", "db-dir");
    // With a directory as the database, each table fails on its own, which gives three warnings.
    fs::create_directories(p.dir / "db-dir");  // the tool cannot open a directory
    tarv::log::Capture capture;
    p.try_export();
    EXPECT_EQ(capture.find(Level::Warn, "failed to export").size(), 3u);
    EXPECT_TRUE(capture.find(Level::Info, "export complete").empty());
    // The marker is still written when the export ran and every table failed, so the next try
    // waits for the interval.
    EXPECT_TRUE(fs::exists(p.marker()));
  }
  {
    // The connection named in tarv.yaml is not among the resources, which stops the export before
    // any table.
    Project p("export:\n  connection: other\n  dataset: main\n");
    tarv::log::Capture capture;
    p.try_export();
    auto warnings = capture.find(Level::Warn, "export: failed to resolve connection");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].value,
              "unresolved reference: Connection 'other' not found (referred to by export.connection in tarv.yaml)");
    // That warning is the only event, and without an export attempt no marker is written.
    EXPECT_EQ(capture.events().size(), 1u);
    EXPECT_FALSE(fs::exists(p.marker()));
  }
}

TEST(TryExport, LogStoreAndMarkerFailuresAreWarnings) {
  {
    Project p;
    // An unreadable marker makes the export due; writing it then fails.
    fs::create_directories(p.marker() / "x");
    tarv::log::Capture capture;
    p.try_export();
    EXPECT_EQ(capture.find(Level::Info, "export complete").size(), 3u);
    auto warnings = capture.find(Level::Warn, "export: failed to update marker");
    ASSERT_EQ(warnings.size(), 1u);
    // The marker failure is only a warning and does not undo the three completed exports.
    EXPECT_EQ(warnings[0].fields[0].value.rfind("I/O error: ", 0), 0u);
  }
  {
    Project p;
    // The populated state directory is moved away and rebuilt with a directory in place of the log
    // database, so opening the log store fails.
    fs::rename(p.state(), p.dir / "moved");
    fs::create_directories(p.state() / "watermarks");
    fs::create_directories(p.state() / "logs.db");  // a directory where the database should be
    tarv::log::Capture capture;
    p.try_export();
    auto warnings = capture.find(Level::Warn, "export: failed to open log store");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields[0].value.rfind("sqlite error: ", 0), 0u) << warnings[0].fields[0].value;
    // When the log store cannot be opened, nothing is exported and no marker is written.
    EXPECT_FALSE(fs::exists(p.marker()));
  }
}

TEST(ExportForConfig, SelectionAndErrors) {
  Project p;
  // export_for_config takes the config by value and an optional table, where nullopt means all
  // tables.
  auto run = [&p](std::optional<std::string> table, tarv::config::TarvConfig config) {
    return tarv::test::run_task(
        tarv::exporting::export_for_config(std::move(config), p.resources().string(), std::move(table)));
  };
  auto one = run("sync_logs", p.config());
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(*one, (std::vector<ExportResult>{{"sync_logs", 1}}));
  // After sync_logs was exported alone, exporting everything gives 0 for sync_logs, since its row
  // is already out, while the other two tables still export their one row.
  auto rest = run(std::nullopt, p.config());
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, all(1, 0, 1));
  // No gate and no marker here.
  EXPECT_FALSE(fs::exists(p.marker()));

  auto unknown = run("nope", p.config());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown table: nope");

  auto config = p.config();
  config.export_config.reset();
  auto missing = run(std::nullopt, config);
  ASSERT_FALSE(missing);
  // The config passed in is what counts: with its export section reset, the call fails even though
  // tarv.yaml has one.
  EXPECT_EQ(missing.error().display(), "I/O error: export not configured in tarv.yaml");

  config = p.config();
  // A state directory that does not exist makes opening the log store fail, and the error is
  // wrapped as a log error.
  config.tarv_dir = p.dir / "absent" / "state";
  auto no_store = run(std::nullopt, config);
  ASSERT_FALSE(no_store);
  EXPECT_EQ(no_store.error().display().rfind("log error: sqlite error: ", 0), 0u) << no_store.error().display();
}

TEST(ExportForConfig, ObjectStoreThatCannotBeMadeIsOneWarningForS3Only) {
  {
    // An s3 backend without a region cannot build an object store. The export still loads every
    // table's row, and only the upload of stage output is skipped, with a single warning.
    Project p("export:\n  connection: wh\n  dataset: main\nbackend:\n  type: s3\n  bucket: b\n");
    tarv::log::Capture capture;
    auto r = tarv::test::run_task(tarv::exporting::export_for_config(p.config(), p.resources().string(), {}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, all(1, 1, 1));
    auto warnings = capture.find(Level::Warn, "export: object store unavailable, stage output files will not be uploaded");
    ASSERT_EQ(warnings.size(), 1u);
    // fields[1] carries the error; fields[0] is not checked.
    EXPECT_EQ(warnings[0].fields[1].value, "I/O error: backend.region is required for s3 backend");
  }
  {
    Project p;
    tarv::log::Capture capture;
    auto r = tarv::test::run_task(tarv::exporting::export_for_config(p.config(), p.resources().string(), {}));
    ASSERT_TRUE(r);
    // Without a backend section no object store is attempted, so there is no warning.
    EXPECT_TRUE(capture.find(Level::Warn, "export: object store unavailable, stage output files will not be uploaded").empty());
  }
}

TEST(ExportConnection, ResolvedFromTheResources) {
  Project p;
  // A second Connection named wh is written to more.yaml. Resolution returns this one, and its
  // relative path is kept as written.
  write_file(p.resources() / "more.yaml",
             "apiVersion: tarv.dev/v1alpha1\nkind: Connection\nmetadata:\n  name: wh\nspec:\n  type: duckdb\n"
             "  path: later.duckdb\n");
  auto later = tarv::exporting::resolve_export_connection(p.resources(), "wh");
  ASSERT_TRUE(later) << later.error().display();
  // The resolver hands back a pointer to a connection base type. The cast checks that it is DuckDB
  // before reading its path.
  EXPECT_EQ(dynamic_cast<tarv::warehouse::duckdb::DuckDbConnection&>(**later).path(), "later.duckdb");

  // One file that fails to parse makes resolution fail, even though wh is defined in valid files.
  write_file(p.resources() / "zz-broken.yaml", "kind: [\n");
  auto broken = tarv::exporting::resolve_export_connection(p.resources(), "wh");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().display().rfind("I/O error: failed to parse YAML: ", 0), 0u) << broken.error().display();

  auto missing = tarv::exporting::resolve_export_connection(p.dir / "none", "wh");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "I/O error: failed to read assets directory: assets directory not found: " +
                                           (p.dir / "none").string());
}

TEST(DryRunForConfig, NeedsNoExportSection) {
  // Without any export section, the dry run still works from the state directory alone.
  Project p("");
  auto r = tarv::exporting::dry_run_for_config(p.config(), std::nullopt);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  // Index 1 is sync_logs, with its one row pending and no files counted.
  EXPECT_EQ((*r)[1].count, 1);
  EXPECT_EQ((*r)[1].file_count, 0);
  // Table names must match exactly, so a change of case gives an unknown table.
  auto unknown = tarv::exporting::dry_run_for_config(p.config(), "Sync_Logs");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "unknown table: Sync_Logs");
}

}  // namespace export_operations_test
