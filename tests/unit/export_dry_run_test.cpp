// The export dry run: rows after each watermark, and for sync_logs the
// rows that name an output file.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/export/dry_run.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/platform/json/write.hpp"
#include "support/export_logs.hpp"

namespace export_dry_run_test {

using namespace tarv::exporting;
using tarv::test::ExportFixture;

namespace {

// Puts each result through to_json into an ordered array and compacts it, so a test compares one
// exact text, key order included; only sync_logs results carry file_count.
std::string json_text(const std::vector<DryRunResult>& results) {
  tarv::platform::json::Ordered a = tarv::platform::json::Ordered::array();
  for (const auto& r : results) a.push_back(to_json(r));
  return *tarv::platform::json::compact(a);
}

}  // namespace

TEST(ExportDryRun, FreshDatabaseCountsNothing) {
  tarv::test::TempDir dir;
  // An empty table list selects all three tables, reported in the order evaluate_logs, sync_logs,
  // sync_evaluations; the dry run opens the store though nothing was logged, which leaves logs.db
  // behind.
  auto r = dry_run_all(dir / "logs.db", dir / "logs", dir / "watermarks", {});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(json_text(*r),
            R"([{"table":"evaluate_logs","count":0},{"table":"sync_logs","count":0,"file_count":0},)"
            R"({"table":"sync_evaluations","count":0}])");
  EXPECT_TRUE(std::filesystem::exists(dir / "logs.db"));
}

TEST(ExportDryRun, CountsRowsAfterTheWatermark) {
  ExportFixture fx;
  fx.add_evaluations(1, 5);
  fx.add_sync("x1", "/o", "/e");
  fx.add_sync("x2", "", "/e2");
  fx.add_sync("x3", "", "");
  fx.add_links(1, 2);
  // Rows 1 to 5 of evaluate_logs under a watermark of 3 leave rows 4 and 5, count 2; sync_logs has
  // no watermark, so all 3 rows count, and file_count is 2 because x1 and x2 name an output path
  // while x3 names none.
  ASSERT_TRUE(write_watermark(fx.watermarks(), ExportTable::EvaluateLogs, 3));
  const auto db = fx.dir / "logs.db";
  auto all = dry_run_all(db, fx.dir / "logs", fx.watermarks(), {});
  ASSERT_TRUE(all) << all.error().display();
  EXPECT_EQ(json_text(*all),
            R"([{"table":"evaluate_logs","count":2},{"table":"sync_logs","count":3,"file_count":2},)"
            R"({"table":"sync_evaluations","count":2}])");

  const ExportTable one[] = {ExportTable::SyncEvaluations};
  auto selected = dry_run_all(db, fx.dir / "logs", fx.watermarks(), one);
  ASSERT_TRUE(selected);
  EXPECT_EQ(json_text(*selected), R"([{"table":"sync_evaluations","count":2}])");

  // A sync_logs watermark of 1 leaves x2 and x3: count 2, and only x2 names a file.
  ASSERT_TRUE(write_watermark(fx.watermarks(), ExportTable::SyncLogs, 1));
  const ExportTable sync[] = {ExportTable::SyncLogs};
  EXPECT_EQ(json_text(*dry_run_all(db, fx.dir / "logs", fx.watermarks(), sync)),
            R"([{"table":"sync_logs","count":2,"file_count":1}])");
}

TEST(ExportDryRun, Failures) {
  tarv::test::TempDir dir;
  // The log store creates no missing parent directory.
  auto missing = dry_run_all(dir / "absent" / "logs.db", dir / "logs", dir / "watermarks", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("log error: sqlite error: ", 0), 0u) << missing.error().display();

  // A watermark file that is not JSON fails the whole dry run with the Json code, not just the
  // count of its table.
  tarv::test::write_file(dir / "watermarks" / "sync_logs.json", "oops");
  auto bad = dry_run_all(dir / "logs.db", dir / "logs", dir / "watermarks", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, ExportError::Code::Json);
}

}  // namespace export_dry_run_test
