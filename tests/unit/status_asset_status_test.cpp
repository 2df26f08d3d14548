/*
 * Tests the asset status query, which merges a compiled target's assets with cached evaluations,
 * suspension records and the newest sync execution from the log database into one JSON list. A
 * Workspace fixture writes a four-asset target into a temporary directory and offers helpers that
 * seed each of those three sources before status_text runs the query. Success tests compare the
 * exact JSON dump. Failure tests damage one file at a time and check that the whole call fails
 * with a given error code and message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/status/status.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_suspended_store.hpp"
#include "support/compiled_target.hpp"
#include "support/files.hpp"

namespace status_asset_status_test {

namespace stt = tarv::status;
namespace ev = tarv::evaluate;
namespace fs = std::filesystem;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// A target with four compiled assets and the state paths of one workspace.
struct Workspace {
  // Writes the target before any test seeds state. The assets carry no conditions, so any
  // evaluation detail in the output comes only from the cache.
  Workspace() {
    std::vector<tarv::compile::ResolvedAsset> assets;
    for (const char* n : {"susp", "full", "locked", "bare"})
      assets.push_back(tarv::test::resolved_asset(n, {}, std::nullopt));
    tarv::test::write_target(target(), assets);
    // Only the paths are set here. The log database file exists only once log_rows opens it, which
    // lets the no-database test run with nothing at db_path.
    paths.cache_dir = tmp / "cache";
    paths.db_path = tmp / "logs.db";
    paths.logs_dir = tmp / "logs";
  }

  fs::path target() const { return tmp / "target"; }

  // An ASSERT_TRUE inside a void helper returns only from this helper. The calling test keeps
  // running after a failed write, but the failure is still recorded.
  void cache(const ev::AssetEvalResult& r) { ASSERT_TRUE(tarv::storage::LocalCache(*paths.cache_dir).write(r)); }
  void suspend(const tarv::serve::SuspendedInfo& i) {
    ASSERT_TRUE(suspensions.write(i));
  }
  // Runs raw SQL against the store's own schema, so the column order of each INSERT below must
  // match the sync_logs table that the store opens.
  void log_rows(const std::string& sql) {
    auto store = tarv::log::LogStore::open(paths.db_path, paths.logs_dir);
    ASSERT_TRUE(store) << store.error().display();
    auto r = store->database().execute_batch(sql);
    ASSERT_TRUE(r) << r.error().display();
  }

  // Returns either the compact JSON of the result or "error: " plus the message. That way a
  // success test's single string comparison also shows the error text when the query fails.
  std::string status_text(const std::vector<std::string>& selectors = {}) {
    auto r = stt::asset_status(target(), selectors, paths, suspensions);
    if (!r) return "error: " + r.error().display();
    return stt::to_json(*r).dump();
  }

  // tmp must stay declared before suspended_dir and suspensions. Members are built in declaration
  // order, and those two read tmp or suspended_dir in their initializers.
  TempDir tmp;
  stt::StatusPaths paths;
  fs::path suspended_dir = tmp / "suspended";
  tarv::storage::LocalSuspendedStore suspensions{suspended_dir};
};

// Mixes Workspace into a gtest fixture so TEST_F bodies call its helpers directly. Each test gets
// a fresh temporary directory.
class AssetStatus : public ::testing::Test, public Workspace {};

// Assets come out in name order. bare shows only its name, and susp shows only a suspension
// because no log row names it.
TEST_F(AssetStatus, EachPartAppearsOnlyWhenRecorded) {
  cache(ev::AssetEvalResult{"full", false, {{"fresh", "SQL", ev::ConditionStatus::drifted("stale")}}, std::nullopt});
  cache(ev::AssetEvalResult{"locked", true, {}, "ev-1"});
  // full's suspension has no execution id, so that key is left out of its JSON, while susp's
  // carries x2.
  suspend({"full", "manual halt", "2024-05-02T00:00:00+00:00", std::nullopt});
  suspend({"susp", "sync failed 3 times", "2024-05-03T00:00:00+00:00", "x2"});
  // full has two executions, and only x2, the one with later times, is listed. Its stages come out
  // as pre, run, post even though run is inserted last, matching their start times. locked's
  // lock-retry rows replace the older y1, and their NULL exit code and paths appear as JSON nulls.
  log_rows(R"(
    INSERT INTO sync_logs VALUES ('x1','run','full','sync','2024-05-01T10:00:00+00:00','2024-05-01T10:00:01+00:00',0,'/o1','/e1','2024-05-01');
    INSERT INTO sync_logs VALUES ('x2','pre','full','sync','2024-05-02T10:00:00+00:00','2024-05-02T10:00:01+00:00',0,'/o2','/e2','2024-05-02');
    INSERT INTO sync_logs VALUES ('x2','post','full','sync','2024-05-02T10:00:04+00:00','2024-05-02T10:00:05+00:00',0,'/o4','/e4','2024-05-02');
    INSERT INTO sync_logs VALUES ('x2','run','full','sync','2024-05-02T10:00:02+00:00','2024-05-02T10:00:03+00:00',2,'/o3','/e3','2024-05-02');
    INSERT INTO sync_logs VALUES ('y1','run','locked','sync','2024-05-01T10:00:00+00:00','2024-05-01T10:00:01+00:00',0,'/o','/e','2024-05-01');
    INSERT INTO sync_logs VALUES ('l1','lock_retry_1','locked','waiting','2024-05-02T10:00:00+00:00','2024-05-02T10:00:00+00:00',NULL,NULL,NULL,'2024-05-02');
    INSERT INTO sync_logs VALUES ('l1','lock_retry_2','locked','skipped','2024-05-02T10:15:00+00:00','2024-05-02T10:15:00+00:00',NULL,NULL,NULL,'2024-05-02');
  )");

  EXPECT_EQ(
      status_text(),
      R"({"assets":[)"
      R"({"asset":"bare"},)"
      R"({"asset":"full",)"
      R"("evaluation":{"assetName":"full","ready":false,"conditions":[{"conditionName":"fresh","conditionType":"SQL",)"
      R"("status":{"state":"drifted","reason":"stale"}}]},)"
      R"("lastSync":[)"
      R"({"executionId":"x2","stage":"pre","assetName":"full","syncType":"sync","startedAt":"2024-05-02T10:00:00+00:00",)"
      R"("finishedAt":"2024-05-02T10:00:01+00:00","exitCode":0,"stdoutPath":"/o2","stderrPath":"/e2","date":"2024-05-02"},)"
      R"({"executionId":"x2","stage":"run","assetName":"full","syncType":"sync","startedAt":"2024-05-02T10:00:02+00:00",)"
      R"("finishedAt":"2024-05-02T10:00:03+00:00","exitCode":2,"stdoutPath":"/o3","stderrPath":"/e3","date":"2024-05-02"},)"
      R"({"executionId":"x2","stage":"post","assetName":"full","syncType":"sync","startedAt":"2024-05-02T10:00:04+00:00",)"
      R"("finishedAt":"2024-05-02T10:00:05+00:00","exitCode":0,"stdoutPath":"/o4","stderrPath":"/e4","date":"2024-05-02"}],)"
      R"("suspended":{"asset_name":"full","reason":"manual halt","suspended_at":"2024-05-02T00:00:00+00:00"}},)"
      R"({"asset":"locked",)"
      R"("evaluation":{"assetName":"locked","ready":true,"conditions":[],"evaluationId":"ev-1"},)"
      R"("lastSync":[)"
      R"({"executionId":"l1","stage":"lock_retry_1","assetName":"locked","syncType":"waiting",)"
      R"("startedAt":"2024-05-02T10:00:00+00:00","finishedAt":"2024-05-02T10:00:00+00:00","exitCode":null,)"
      R"("stdoutPath":null,"stderrPath":null,"date":"2024-05-02"},)"
      R"({"executionId":"l1","stage":"lock_retry_2","assetName":"locked","syncType":"skipped",)"
      R"("startedAt":"2024-05-02T10:15:00+00:00","finishedAt":"2024-05-02T10:15:00+00:00","exitCode":null,)"
      R"("stdoutPath":null,"stderrPath":null,"date":"2024-05-02"}]},)"
      R"({"asset":"susp",)"
      R"("suspended":{"asset_name":"susp","reason":"sync failed 3 times","suspended_at":"2024-05-03T00:00:00+00:00",)"
      R"("execution_id":"x2"}}]})");
}

TEST_F(AssetStatus, WithoutALogDatabaseNoAssetHasALastSyncAndNoneIsCreated) {
  suspend({"bare", "manual halt", "2024-05-02T00:00:00+00:00", std::nullopt});
  EXPECT_EQ(status_text({"bare"}),
            R"({"assets":[{"asset":"bare","suspended":{"asset_name":"bare","reason":"manual halt",)"
            R"("suspended_at":"2024-05-02T00:00:00+00:00"}}]})");
  // Without log_rows nothing ever wrote db_path, so this checks that the status call did not
  // create the database while reading.
  EXPECT_FALSE(fs::exists(paths.db_path));
}

TEST_F(AssetStatus, SelectorsGiveTheSelectionAndItsOrder) {
  // Selector order does not set output order: asking for susp then bare still lists bare first.
  EXPECT_EQ(status_text({"susp", "bare"}), R"({"assets":[{"asset":"bare"},{"asset":"susp"}]})");
  // "nothing" names no asset and "+" is not a valid selector. Both fail with the Compile code, one
  // message quoting the name and the other calling the selector invalid.
  for (const char* bad : {"nothing", "+"}) {
    auto r = stt::asset_status(target(), {bad}, paths, suspensions);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, stt::StatusError::Code::Compile) << bad;
    EXPECT_NE(r.error().display().find(bad == std::string("+") ? "invalid selector" : "'nothing'"), std::string::npos);
  }
}

TEST_F(AssetStatus, NoCompiledAssetGivesAnEmptyList) {
  tarv::test::write_target(tmp / "empty", {});
  auto r = stt::asset_status(tmp / "empty", {}, paths, suspensions);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(stt::to_json(*r).dump(), R"({"assets":[]})");
}

// Each case builds its own Workspace, so damage from one case does not carry into the next.
// Nothing else is seeded, leaving the damaged file as the only source of failure.
TEST(AssetStatusFailure, AFileThatIsThereButDoesNotReadFailsTheWholeCall) {
  struct Case {
    std::string name;
    std::function<void(Workspace&)> damage;
    stt::StatusError::Code code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"cache", [](Workspace& w) { write_file(*w.paths.cache_dir / "locked.json", R"({"assetName":"locked"})"); },
       stt::StatusError::Code::Storage,
       "failed to serialize/deserialize: {cache}/locked.json: missing field `ready` at line 1 column 22"},
      {"suspension", [](Workspace& w) { write_file(w.suspended_dir / "susp.json", "[]"); },
       stt::StatusError::Code::Storage,
       "failed to serialize/deserialize: {suspended}/susp.json: invalid length 0, expected struct SuspendedInfo with "
       "4 elements at line 1 column 2"},
      {"file name", [](Workspace& w) { write_file(w.target() / "assets" / "a\\b.yaml", ""); },
       stt::StatusError::Code::Storage, "invalid filename: a\\b"},
      {"database", [](Workspace& w) { write_file(w.paths.db_path, "not a database, but long enough to be read"); },
       stt::StatusError::Code::Log, "sqlite error: {db}: file is not a database"},
      {"graph", [](Workspace& w) { fs::remove(w.target() / "graph.json"); }, stt::StatusError::Code::Compile,
       "failed to read assets directory: {target}/graph.json: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Workspace w;
    c.damage(w);
    auto r = stt::asset_status(w.target(), {}, w.paths, w.suspensions);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code, c.code) << c.name;
    // "{db}", "{target}", "{cache}", "{suspended}": the workspace's log
    // database, target and store directories.
    std::string text = c.text;
    // Expected messages hold placeholders because the temporary paths differ per run. Each token
    // is swapped for the matching real path of this Workspace.
    for (const auto& [token, path] : {std::pair{std::string("{db}"), w.paths.db_path},
                                      std::pair{std::string("{target}"), w.target()},
                                      std::pair{std::string("{cache}"), *w.paths.cache_dir},
                                      std::pair{std::string("{suspended}"), w.suspended_dir}}) {
      // Only the first occurrence of a token is replaced, which is enough because each expected
      // message names one path.
      if (auto at = text.find(token); at != std::string::npos) text.replace(at, token.size(), path.string());
    }
    EXPECT_EQ(r.error().display(), text) << c.name;
  }
}

}  // namespace

}  // namespace status_asset_status_test
