// The sync of one compiled asset: checks in their order, dry run, the
// running-job guard, log rows and links, and the evaluation that follows.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/sync/execute.hpp"
#include "interface/sync/serialize.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/files.hpp"
#include "support/https_fake.hpp"

namespace interface_sync_execute_test {

using tarv::compile::render_compiled_asset;
using tarv::compile::ResolvedAsset;
using tarv::interface::sync::sync_from_compiled;
using tarv::interface::sync::SyncOptions;
using tarv::sync::SyncError;
using tarv::test::command;
using tarv::test::resolved_asset;
using tarv::test::run_task;
using tarv::test::sync_spec;
using tarv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Wraps a script as an sh -c argument list, so a stage can use shell syntax such as echo or exit
// with a code.
std::vector<std::string> sh(std::string script) { return {"sh", "-c", std::move(script)}; }

// Each test gets a fresh dir_ holding the marker, the cache, the logs and any credentials file.
class SyncFromCompiled : public ::testing::Test {
 protected:
  // An asset that is Ready once "marker" exists; its sync creates it.
  ResolvedAsset marker_asset(std::optional<std::vector<std::string>> pre = {}) {
    // The marker path is absolute inside the temp dir, so the condition and the run stage refer to
    // the same file.
    std::string marker = (dir_ / "marker").string();
    // The condition runs test -f on the marker, so the asset is Ready only after the run stage has
    // touched it. The post stage only echoes, and the pre stage is optional.
    return resolved_asset("orders", {command("has_marker", {"test", "-f", marker})},
                          sync_spec({"touch", marker}, std::move(pre), sh("echo post")));
  }

  // The outcome as the module's text.
  tarv::Expected<std::string, SyncError> sync(const ResolvedAsset& asset, std::optional<std::string> stages = {},
                                              bool force = false, bool with_log = false,
                                              std::optional<std::string> evaluation_id = {},
                                              std::string sync_type = "sync", bool dry_run = false) {
    // logs_dir and cache_dir are always set, but log_db_path only when with_log is true, so a log
    // store exists only in that case.
    SyncOptions options;
    options.sync_type = std::move(sync_type);
    options.stage_list = std::move(stages);
    options.evaluation_id = std::move(evaluation_id);
    options.dry_run = dry_run;
    options.force = force;
    if (with_log) options.log_db_path = dir_ / "logs.db";
    options.logs_dir = dir_ / "logs";
    options.cache_dir = dir_ / "cache";
    auto r = run_task(sync_from_compiled(render_compiled_asset(asset), std::move(options)));
    if (!r) return tarv::fail(std::move(r).error());
    // The outcome is a variant (a dry-run listing or a sync result in these tests), and each
    // alternative goes through its own serialize overload.
    return std::visit([](const auto& outcome) { return tarv::interface::sync::serialize(outcome); }, *r);
  }

  // The cache file exists only if an evaluation ran after the sync, so an empty result means no
  // evaluation followed.
  std::optional<nlohmann::json> cached() {
    if (!fs::exists(dir_ / "cache" / "orders.json")) return std::nullopt;
    return nlohmann::json::parse(tarv::test::read_file(dir_ / "cache" / "orders.json"));
  }

  // Opens logs.db and returns each row's first two columns joined by "|", so each query must
  // select at least two columns. Open and prepare failures throw, which fails the test.
  std::vector<std::string> rows(const std::string& sql) {
    auto db = tarv::platform::sqlite::Database::open((dir_ / "logs.db").string());
    if (!db) throw std::runtime_error(db.error().display());
    auto stmt = db->prepare(sql);
    if (!stmt) throw std::runtime_error(stmt.error().display());
    std::vector<std::string> out;
    while (*stmt->step()) out.push_back(stmt->column_bytes(0) + "|" + stmt->column_bytes(1));
    return out;
  }

  // Builds a Dbt connection named "warehouse" whose credentials file path may be absent.
  static tarv::kind::connection::ResolvedConnection dbt_connection(std::optional<std::string> credentials_file) {
    tarv::kind::connection::ResolvedConnection::Dbt dbt;
    dbt.name = "warehouse";
    dbt.profile = "p";
    dbt.dbt_cloud_credentials_file = std::move(credentials_file);
    return tarv::kind::connection::ResolvedConnection{dbt};
  }

  TempDir dir_;
};

}  // namespace

// Each check below fails before any stage runs, and none of them writes the marker or the cache.
TEST_F(SyncFromCompiled, ChecksComeInOrderBeforeAnythingRuns) {
  auto asset = marker_asset();
  SyncOptions bad_yaml_options;
  bad_yaml_options.sync_type = "SYNC";
  bad_yaml_options.cache_dir = dir_ / "cache";
  // "SYNC" is also an invalid sync type, yet the error is ParseCompiledAsset, so the text is
  // parsed before the type is checked.
  auto bad_yaml = run_task(sync_from_compiled("spec: [", std::move(bad_yaml_options)));
  ASSERT_FALSE(bad_yaml);
  EXPECT_EQ(bad_yaml.error().code, SyncError::Code::ParseCompiledAsset);

  // sync_type must be exactly "sync": a different case, a leading space or an empty string are all
  // refused.
  for (const char* type : {"SYNC", " sync", ""}) {
    auto r = sync(asset, std::nullopt, false, false, std::nullopt, type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("invalid sync_type: ") + type);
  }

  auto no_handler = sync(resolved_asset("orders", {}, std::nullopt));
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().display(), "sync spec not defined for asset 'orders'");

  // "run," splits into "run" and an empty name, and the empty name is refused.
  auto bad_stage = sync(asset, std::string("run,"));
  ASSERT_FALSE(bad_stage);
  EXPECT_EQ(bad_stage.error().display(), "stage '' is not defined in sync spec");

  EXPECT_FALSE(fs::exists(dir_ / "marker"));
  EXPECT_FALSE(cached());
}

// No error is raised even though job ids are set and no credentials exist, so a dry run returns
// before the running-job guard. Stages come back in spec order, run then post, for the list "post,
// run", and pre is left out because it is not listed.
TEST_F(SyncFromCompiled, DryRunListsStagesAndRunsNothingEvenBehindTheGuard) {
  auto asset = marker_asset(sh("echo pre"));
  asset.dbt_cloud_job_ids = tarv::compile::JobIds{7};
  auto r = sync(asset, std::string("post, run"), false, true, std::nullopt, "sync", /*dry_run=*/true);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, "{\"assetName\":\"orders\",\"syncType\":\"sync\",\"stages\":["
                "{\"stage\":\"run\",\"args\":[\"touch\",\"" + (dir_ / "marker").string() + "\"]},"
                "{\"stage\":\"post\",\"args\":[\"sh\",\"-c\",\"echo post\"]}]}");
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
  EXPECT_FALSE(fs::exists(dir_ / "logs.db"));
  EXPECT_FALSE(cached());
}

// With no stage list, all three stages run, and the evaluation afterwards finds the marker and
// caches ready true.
TEST_F(SyncFromCompiled, FullSyncRunsEveryStageAndEvaluatesAgain) {
  auto r = sync(marker_asset(sh("echo pre")));
  ASSERT_TRUE(r) << r.error().display();
  auto result = nlohmann::json::parse(*r);
  EXPECT_EQ(result["assetName"], "orders");
  EXPECT_EQ(result["syncType"], "sync");
  EXPECT_EQ(result["success"], true);
  ASSERT_EQ(result["stages"].size(), 3u);
  EXPECT_EQ(result["stages"][0]["stage"], "pre");
  EXPECT_EQ(result["stages"][0]["stdout"], "pre\n");
  EXPECT_EQ(result["stages"][2]["stage"], "post");
  auto cache = cached();
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["ready"], true);
  EXPECT_FALSE(fs::exists(dir_ / "logs.db"));  // no log paths: nothing logged
}

// Listing stages, even all three, skips the evaluation, so nothing is cached although the marker
// exists.
TEST_F(SyncFromCompiled, AnyStageListSkipsTheEvaluationAfterwards) {
  auto r = sync(marker_asset(), std::string("pre, run, post"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(fs::exists(dir_ / "marker"));
  EXPECT_FALSE(cached());

  // Asking for pre when the spec has no pre command is not an error: no stage runs and success is
  // true.
  auto missing = sync(marker_asset(), std::string("pre"));
  ASSERT_TRUE(missing);
  auto result = nlohmann::json::parse(*missing);
  EXPECT_EQ(result["stages"], nlohmann::json::array());
  EXPECT_EQ(result["success"], true);
}

// Only one stage result comes back, so nothing runs after a failing pre stage. The failure still
// returns a result, and the evaluation still runs, finding no marker.
TEST_F(SyncFromCompiled, FailedStageStillReturnsTheResultAndEvaluatesAgain) {
  auto r = sync(marker_asset(sh("exit 3")));
  ASSERT_TRUE(r) << r.error().display();
  auto result = nlohmann::json::parse(*r);
  EXPECT_EQ(result["success"], false);
  ASSERT_EQ(result["stages"].size(), 1u);
  EXPECT_EQ(result["stages"][0]["exitCode"], 3);
  auto cache = cached();
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["ready"], false);
}

// Each stage gets a sync_logs row under the execution id, in run order. The evaluation after the
// sync is logged once, and sync_evaluations links the execution first to the id passed in and then
// to the new one.
TEST_F(SyncFromCompiled, LogStoreGetsStageRowsFilesAndBothEvaluationLinks) {
  auto r = sync(marker_asset(sh("echo pre")), std::nullopt, false, true, std::string("ev-before"));
  ASSERT_TRUE(r) << r.error().display();
  std::string execution = nlohmann::json::parse(*r)["executionId"];
  EXPECT_EQ(rows("SELECT execution_id, stage FROM sync_logs ORDER BY rowid"),
            (std::vector<std::string>{execution + "|pre", execution + "|run", execution + "|post"}));
  auto evaluations = rows("SELECT DISTINCT evaluation_id, result FROM evaluate_logs");
  ASSERT_EQ(evaluations.size(), 1u);
  // The new evaluation id is the text before the "|".
  std::string after = evaluations[0].substr(0, evaluations[0].find('|'));
  EXPECT_EQ(evaluations[0], after + "|Ready");
  auto links = rows("SELECT execution_id, evaluation_id FROM sync_evaluations ORDER BY rowid");
  EXPECT_EQ(links, (std::vector<std::string>{execution + "|ev-before", execution + "|" + after}));
  // stdout_path names a file that holds the stage's captured stdout.
  auto out = rows("SELECT stdout_path, stage FROM sync_logs WHERE stage = 'pre'");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tarv::test::read_file(out[0].substr(0, out[0].find('|'))), "pre\n");
}

// A database path without logs_dir creates no log store, and the database file is never made.
TEST_F(SyncFromCompiled, OnlyOneLogPathMeansNoLogStore) {
  SyncOptions options;
  options.sync_type = "sync";
  options.evaluation_id = "ev";
  options.log_db_path = dir_ / "logs.db";
  options.cache_dir = dir_ / "cache";
  auto r = run_task(sync_from_compiled(render_compiled_asset(marker_asset()), std::move(options)));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(fs::exists(dir_ / "logs.db"));
}

// Job ids on an asset whose connection is absent are refused before any stage runs.
TEST_F(SyncFromCompiled, AssetsBuiltByDbtCloudJobsNeedCredentialsInTheirConnection) {
  auto asset = marker_asset();
  asset.dbt_cloud_job_ids = tarv::compile::JobIds{7};
  auto no_connection = sync(asset);
  ASSERT_FALSE(no_connection);
  EXPECT_EQ(no_connection.error().display(),
            "dbt Cloud error: asset 'orders' has dbt_cloud_job_ids but no dbt Cloud credentials in connection");
  asset.connection = dbt_connection(std::nullopt);
  asset.dbt_cloud_job_ids = tarv::compile::JobIds{};
  // A job id set, even an empty one, still needs a credentials file named in the connection.
  auto no_file = sync(asset);
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error().display(),
            "dbt Cloud error: asset 'orders' has dbt_cloud_job_ids but no dbt Cloud credentials in connection");
  EXPECT_FALSE(fs::exists(dir_ / "marker"));

  // An empty set asks nothing: the credentials file need not even exist.
  asset.connection = dbt_connection((dir_ / "missing.yml").string());
  // With an empty set and a named file, no request is made, so the missing file is never read and
  // the run stage proceeds.
  auto no_jobs = sync(asset, std::string("run"));
  ASSERT_TRUE(no_jobs) << no_jobs.error().display();
  EXPECT_TRUE(fs::exists(dir_ / "marker"));
}

TEST_F(SyncFromCompiled, RunningDbtCloudJobsRefuseTheSyncUnlessForced) {
  // The fake serves HTTPS for the account host named in the credentials file, which also supplies
  // account 5 and the token.
  tarv::test::HttpsFake fake({"acme.dbt.test"});
  tarv::test::write_file(dir_ / "dbt_cloud.yml", "account-id: 5\ntoken-value: tok\naccount-host: acme.dbt.test\n");
  auto asset = marker_asset();
  asset.dbt_cloud_job_ids = tarv::compile::JobIds{7, 8};
  asset.connection = dbt_connection((dir_ / "dbt_cloud.yml").string());
  // Scripts the fake to answer the runs listing with the given run records.
  auto runs = [&](nlohmann::json data) {
    fake.script({{{"method", "GET"},
                  {"path", "/api/v2/accounts/5/runs/"},
                  {"responses", {{{"status", 200}, {"json", {{"data", std::move(data)}}}}}}}});
  };

  // Jobs 7 and 8 belong to the asset. Both runs of job 8 are listed with their status in the
  // refusal, and the run of job 9 is ignored.
  runs({{{"id", 1}, {"job_id", 8}, {"status_humanized", "Running"}},
        {{"id", 2}, {"job_id", 9}, {"status_humanized", "Running"}},
        {{"id", 3}, {"job_id", 8}, {"status_humanized", "Starting"}}});
  auto refused = sync(asset);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SyncError::Code::DbtCloud);
  EXPECT_EQ(refused.error().display(),
            "dbt Cloud error: dbt Cloud has running jobs that include asset 'orders':\n"
            "  job-8 (Running)\n  job-8 (Starting)\nUse --force to override.");
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The guard asks for runs with status=3 and sends the token in a Token authorization header.
  EXPECT_EQ(requests[0]["path"], "/api/v2/accounts/5/runs/?status=3");
  EXPECT_EQ(requests[0]["headers"]["authorization"], "Token tok");

  // force skips the guard altogether, so no request is added.
  auto forced = sync(asset, std::string("run"), /*force=*/true);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_TRUE(fs::exists(dir_ / "marker"));
  EXPECT_EQ(fake.requests().size(), 1u);  // the forced sync asked nothing

  fs::remove(dir_ / "marker");
  // Only job 9 is running, which is not one of the asset's jobs, so the sync proceeds after one
  // more request.
  runs({{{"id", 2}, {"job_id", 9}, {"status_humanized", "Running"}}});
  auto allowed = sync(asset, std::string("run"));
  ASSERT_TRUE(allowed) << allowed.error().display();
  EXPECT_TRUE(fs::exists(dir_ / "marker"));
  EXPECT_EQ(fake.requests().size(), 2u);

  fs::remove(dir_ / "marker");
  // A 401 answer fails the sync with the status and full URL in the message, and no stage runs.
  fake.script({{{"method", "GET"}, {"responses", {{{"status", 401}, {"json", nlohmann::json::object()}}}}}});
  auto unauthorized = sync(asset, std::string("run"));
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().display(),
            "dbt Cloud error: unexpected API response: HTTP 401 Unauthorized from "
            "https://acme.dbt.test/api/v2/accounts/5/runs/?status=3");
  EXPECT_FALSE(fs::exists(dir_ / "marker"));

  // A credentials file without account-host fails while the file is read, and the run stage never
  // starts.
  tarv::test::write_file(dir_ / "dbt_cloud.yml", "account-id: 5\ntoken-value: tok\n");
  auto bad_file = sync(asset, std::string("run"));
  ASSERT_FALSE(bad_file);
  EXPECT_EQ(bad_file.error().display(),
            "dbt Cloud error: missing required field 'account-host' in credentials file");
  EXPECT_FALSE(fs::exists(dir_ / "marker"));
}

}  // namespace interface_sync_execute_test
