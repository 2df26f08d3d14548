// Evaluating compiled assets: one asset from its compiled text, the batch
// over a target directory (order, error precedence, result shape) and the
// dry run.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "interface/evaluate.hpp"
#include "interface/evaluate_all.hpp"
#include "runtime/platform/sqlite/sqlite.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/env.hpp"
#include "support/evaluation_text.hpp"
#include "support/files.hpp"

namespace interface_evaluate_all_test {

namespace fs = std::filesystem;
using tarv::compile::ResolvedAsset;
using tarv::evaluate::EvaluateError;
using tarv::kind::connection::ResolvedConnection;
using tarv::test::command;
using tarv::test::compiled_asset;
using tarv::test::drift_handler;
using tarv::test::TempDir;
namespace ie = tarv::interface::evaluate;

namespace {

// Tests build assets in code and pass them through this rendered compiled text, so each test also
// exercises parsing that text back.
std::string compiled_text(const ResolvedAsset& asset) { return tarv::compile::render_compiled_asset(asset); }

// Runs evaluate_from_compiled to completion on the test task runner and turns a success into text
// with evaluation_text; only the logging test passes log_db and logs_dir, and the rest leave both
// empty.
tarv::Expected<std::string, EvaluateError> from_compiled(std::string yaml, std::optional<fs::path> cache_dir,
                                                        std::optional<fs::path> log_db = {},
                                                        std::optional<fs::path> logs_dir = {}) {
  return tarv::test::evaluation_text(tarv::test::run_task(ie::evaluate_from_compiled(
      std::move(yaml), std::move(cache_dir), std::move(log_db), std::move(logs_dir))));
}

// The batch's result as the module's text.
tarv::Expected<std::string, EvaluateError> evaluate_all(const fs::path& target, std::vector<std::string> selectors,
                                                        const fs::path& cache_dir, bool dry_run) {
  // An error from evaluate_all is passed on unchanged, so tests can check its own error code, such
  // as Compile for a missing target.
  auto r = tarv::test::run_task(ie::evaluate_all(target, std::move(selectors), cache_dir, dry_run));
  if (!r) return tarv::fail(std::move(r).error());
  // The result is rendered as compact JSON, with no spaces. A rendering failure becomes a
  // serialization error, which keeps the return type to the one EvaluateError.
  auto text = tarv::platform::json::compact(ie::to_json(*r));
  if (!text) return tarv::fail(EvaluateError::serialization(text.error().display()));
  return std::move(text).value();
}

// Joins asset names with single spaces in result order. An empty success gives "" and an error
// gives "error: " plus its message, so a failed comparison shows what went wrong.
std::string names_of(const tarv::Expected<std::vector<tarv::evaluate::AssetEvalResult>, EvaluateError>& r) {
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const auto& v : r.value()) out += (out.empty() ? "" : " ") + v.asset_name;
  return out;
}

// A dbt connection whose profiles cannot be found: connecting fails.
ResolvedConnection unreachable_connection(const fs::path& dir) {
  // The profiles directory is dir/no-profiles, which no test creates, so any attempt to connect
  // with this connection fails.
  ResolvedConnection c;
  c.value = ResolvedConnection::Dbt{"warehouse", "nowhere", std::nullopt, (dir / "no-profiles").string(), std::nullopt};
  return c;
}

}  // namespace

// The second handler's 'false' drifts "second", yet "third" after it still runs and is reported.
// The asset is not ready because one condition drifted.
TEST(EvaluateFromCompiled, RunsEveryHandlersConditionsInOrderAndWritesTheCacheFile) {
  TempDir dir;
  auto asset = compiled_asset("orders", {drift_handler({command("first", {"true"})}),
                                         drift_handler({command("second", {"false"}),
                                                        command("third", {"true"})})});
  auto r = from_compiled(compiled_text(asset), dir / "cache");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r,
            R"({"assetName":"orders","ready":false,"conditions":[)"
            R"({"conditionName":"first","conditionType":"Command","status":{"state":"ready"}},)"
            R"({"conditionName":"second","conditionType":"Command","status":{"state":"drifted","reason":"'false' exited with code 1"}},)"
            R"({"conditionName":"third","conditionType":"Command","status":{"state":"ready"}}]})");
  // The cache file is pretty-printed, with a space after each colon, unlike the compact text
  // returned; the search relies on that spacing.
  std::string cached = tarv::test::read_file(dir / "cache" / "orders.json");
  EXPECT_NE(cached.find("\"conditionName\": \"third\""), std::string::npos) << cached;
}

// Neither the cache directory nor the log database exists afterwards, which shows parsing fails
// before anything is created.
TEST(EvaluateFromCompiled, AnUnreadableTextFailsBeforeAnythingRuns) {
  TempDir dir;
  auto r = from_compiled("apiVersion: [unclosed", dir / "cache", dir / "logs.db", dir / "logs");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EvaluateError::Code::ParseCompiledAsset);
  EXPECT_EQ(r.error().display().rfind("failed to parse compiled asset: ", 0), 0u) << r.error().display();
  EXPECT_FALSE(fs::exists(dir / "cache"));
  EXPECT_FALSE(fs::exists(dir / "logs.db"));
}

// The touch command would create the marker. Its absence shows the connection is attempted, and
// fails, before any condition runs, even though no condition here uses it.
TEST(EvaluateFromCompiled, AConnectionThatCannotBeMadeFailsEvenCommandOnlyAssets) {
  TempDir dir;
  const fs::path marker = dir / "ran";
  auto asset = compiled_asset("orders", {drift_handler({command("touch", {"touch", marker.string()})})},
                              unreachable_connection(dir.path()));
  auto r = from_compiled(compiled_text(asset), dir / "cache");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EvaluateError::Code::Connection);
  EXPECT_EQ(r.error().display().rfind("connection error: ", 0), 0u) << r.error().display();
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

// The evaluationId in the returned JSON must equal evaluation_id in the first row of
// evaluate_logs.
TEST(EvaluateFromCompiled, WithBothLogPathsTheEvaluationIsLoggedUnderItsId) {
  TempDir dir;
  auto asset = compiled_asset("orders", {drift_handler({command("ok", {"true"})})});
  auto r = from_compiled(compiled_text(asset), dir / "cache", dir / "logs.db", dir / "logs");
  ASSERT_TRUE(r) << r.error().display();
  auto value = nlohmann::json::parse(*r);
  ASSERT_TRUE(value.contains("evaluationId")) << *r;
  auto db = tarv::platform::sqlite::Database::open((dir / "logs.db").string());
  ASSERT_TRUE(db);
  auto stmt = db->prepare("SELECT evaluation_id FROM evaluate_logs");
  ASSERT_TRUE(stmt);
  ASSERT_TRUE(*stmt->step());
  EXPECT_EQ(stmt->column_bytes(0), value["evaluationId"].get<std::string>());
}

TEST(EvaluateFromCompiled, QueriesGoThroughTheAssetsConnection) {
  TempDir dir;
  const char* path = ::getenv("PATH");
  // The source tree's tools/bin is put ahead of the existing PATH, so programs there are found
  // first; if PATH is unset, /usr/bin:/bin follows it.
  tarv::test::ScopedEnv env("PATH", std::string(TARV_SOURCE_DIR) + "/tools/bin:" + (path ? path : "/usr/bin:/bin"));
  tarv::kind::SqlCondition yes;
  yes.name = "yes";
  yes.query = "SELECT 1 = 1";
  ResolvedConnection duck;
  duck.value = ResolvedConnection::DuckDb{"warehouse", (dir / "w.duckdb").string()};
  auto r = from_compiled(compiled_text(compiled_asset("orders", {drift_handler({yes})}, duck)), dir / "cache");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, R"({"assetName":"orders","ready":true,"conditions":[)"
                R"({"conditionName":"yes","conditionType":"SQL","status":{"state":"ready"}}]})");
}

// Byte order gives "Zed a a.b ab b". 'Z' (0x5A) sorts before any lowercase letter, "a" comes first
// as a prefix of the others, and '.' (0x2E) sorts before 'b' (0x62), so "a.b" precedes "ab".
TEST(EvaluateAssets, ResultsComeBackSortedByNameBytes) {
  TempDir dir;
  std::vector<ie::SelectedAsset> selected;
  for (const char* name : {"b", "ab", "a.b", "a", "Zed"}) {
    selected.emplace_back(name, compiled_text(compiled_asset(name, {drift_handler({command("ok", {"true"})})})));
  }
  auto r = tarv::test::run_task(ie::evaluate_assets(selected, dir / "cache"));
  EXPECT_EQ(names_of(r), "Zed a a.b ab b");
  for (const char* name : {"b", "ab", "a.b", "a", "Zed"}) {
    EXPECT_TRUE(fs::exists(dir / "cache" / (std::string(name) + ".json"))) << name;
  }
  // Keys come out in byte order and no evaluation id is carried.
  EXPECT_EQ(ie::to_json(ie::EvaluateAllResult(*r)).front().dump(),
            R"({"assetName":"Zed","conditions":[{"conditionName":"ok","conditionType":"Command",)"
            R"("status":{"state":"ready"}}],"ready":true})");
  // An empty selection is a success with no results, which names_of shows as "".
  EXPECT_EQ(names_of(tarv::test::run_task(ie::evaluate_assets({}, dir / "cache"))), "");
}

TEST(EvaluateAssets, TheFirstErrorInSelectionOrderWinsAndLaterAssetsStillFinish) {
  TempDir dir;
  auto asset = [](const char* name, std::vector<tarv::kind::DesiredCondition> conditions) {
    // Each asset gets a single drift handler holding the given conditions, built from the same
    // compiled text path as above.
    return ie::SelectedAsset(name, compiled_text(compiled_asset(name, {drift_handler(std::move(conditions))})));
  };
  {
    // The second of three fails; the third is still evaluated and cached.
    auto r = tarv::test::run_task(ie::evaluate_assets(
        {asset("a", {command("slow", {"sleep", "0.2"})}),
         asset("b", {command("gone", {"tarv-no-such-program-b"})}),
         asset("c", {command("ok", {"true"})})},
        dir / "one"));
    // "a" sleeps and succeeds, "b" cannot spawn its program, and "c" is still evaluated and cached
    // after "b" failed. A failure does not stop the assets that follow it.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "command error: failed to spawn 'tarv-no-such-program-b': No such file or directory (asset 'b', "
              "condition 'gone')");
    EXPECT_TRUE(fs::exists(dir / "one" / "c.json"));
    EXPECT_TRUE(fs::exists(dir / "one" / "a.json"));
  }
  {
    // The first asset fails after the third has failed: the first still wins.
    auto r = tarv::test::run_task(ie::evaluate_assets(
        {asset("a", {command("slow", {"sleep", "0.3"}), command("gone", {"tarv-missing-a"})}),
         asset("b", {command("ok", {"true"})}),
         asset("c", {command("gone", {"tarv-missing-c"})})},
        dir / "two"));
    // "c" fails at once while "a" first sleeps 0.3 s. "c" fails first in time, yet "a"'s error is
    // returned, so the error chosen follows selection order, not the order of failure.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "command error: failed to spawn 'tarv-missing-a': No such file or directory (asset 'a', condition 'gone')");
  }
}

// This output's keys are in byte order ("conditions" before "ready", "reason" before "state"),
// unlike from_compiled's text, where assetName comes first.
TEST(EvaluateAll, ReturnsOneSortedCompactArray) {
  TempDir dir;
  tarv::test::write_target(dir / "target",
                           {compiled_asset("b", {drift_handler({command("no", {"false"})})}),
                            compiled_asset("a", {})});
  auto r = evaluate_all(dir / "target", {}, dir / "cache", false);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, R"([{"assetName":"a","conditions":[],"ready":true},)"
                R"({"assetName":"b","conditions":[{"conditionName":"no","conditionType":"Command",)"
                R"("status":{"reason":"'false' exited with code 1","state":"drifted"}}],"ready":false}])");
  // Selectors reach the graph; the selection is evaluated alone.
  auto one = evaluate_all(dir / "target", {"b"}, dir / "cache2", false);
  // Selector "b" yields exactly one result, and nothing for "a" is written to the fresh cache
  // directory.
  ASSERT_TRUE(one) << one.error().display();
  EXPECT_EQ(nlohmann::json::parse(*one).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / "cache2" / "a.json"));
}

// An empty target gives "[]" both with and without the dry run.
TEST(EvaluateAll, AnEmptySelectionGivesAnEmptyArrayAndAMissingGraphACompileError) {
  TempDir dir;
  tarv::test::write_target(dir / "target", {});
  for (bool dry_run : {false, true}) {
    auto r = evaluate_all(dir / "target", {}, dir / "cache", dry_run);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, "[]");
  }
  // A target directory that does not exist fails while reading the assets directory, with a
  // Compile error rather than an evaluation error.
  auto missing = evaluate_all(dir / "nowhere", {}, dir / "cache", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, EvaluateError::Code::Compile);
  EXPECT_EQ(missing.error().display().rfind("compile error: failed to read assets directory: ", 0), 0u)
      << missing.error().display();
}

// The asset's connection cannot be made, yet the dry run still succeeds, because it never
// connects.
TEST(EvaluateAll, TheDryRunListsConditionsWithoutRunningOrConnecting) {
  TempDir dir;
  const fs::path marker = dir / "ran";
  tarv::kind::FreshnessCondition fresh;
  fresh.name = "fresh";
  fresh.max_age = *tarv::duration::Duration::parse("1h");
  fresh.interval = *tarv::duration::Duration::parse("10m");
  auto touch = command("touch", {"touch", marker.string()});
  // The environment is given as B then A, and the expected output lists A first, so the dry run
  // orders env keys.
  touch.command()->env = {{"B", "2"}, {"A", "1"}};
  tarv::test::write_target(dir / "target", {compiled_asset("orders", {drift_handler({fresh}), drift_handler({touch})},
                                                           unreachable_connection(dir.path()))});
  auto r = evaluate_all(dir / "target", {}, dir / "cache", true);
  ASSERT_TRUE(r) << r.error().display();
  // Optional settings left unset appear as null rather than being omitted.
  EXPECT_EQ(*r,
            R"([{"assetName":"orders","conditions":[)"
            R"({"checkAt":null,"column":null,"evaluateCacheTtl":null,"interval":"10m","maxAge":"1h","name":"fresh","type":"Freshness"},)"
            R"({"env":{"A":"1","B":"2"},"evaluateCacheTtl":null,"interval":null,"name":"touch","run":["touch",")" +
                marker.string() + R"("],"type":"Command"}]}])");
  // The missing marker and cache show that no command ran and nothing was cached.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(dir / "cache"));
}

// b.yaml is overwritten with text that cannot be parsed, and the whole dry run fails instead of
// listing "a" alone.
TEST(EvaluateAll, ADryRunOverAnUnreadableAssetFailsWhole) {
  TempDir dir;
  tarv::test::write_target(dir / "target", {compiled_asset("a", {}), compiled_asset("b", {})});
  tarv::test::write_file(dir / "target" / "assets" / "b.yaml", "metadata: [");
  auto r = evaluate_all(dir / "target", {}, dir / "cache", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EvaluateError::Code::ParseCompiledAsset);
  EXPECT_EQ(r.error().display().rfind("failed to parse compiled asset: ", 0), 0u) << r.error().display();
}

// Conditions from all handlers are flattened in order, each paired with its name; an asset with no
// handlers lists no conditions.
TEST(DryRunAsset, ListsEachHandlersConditionsInOrder) {
  auto one = command("one", {"true"});
  auto two = command("two", {"true"});
  auto three = command("three", {"true"});
  auto result = ie::dry_run_asset("orders", {drift_handler({one, two}), drift_handler({three})});
  EXPECT_EQ(result, (tarv::evaluate::DryRunResult{"orders", {{"one", one}, {"two", two}, {"three", three}}}));
  EXPECT_TRUE(ie::dry_run_asset("orders", {}).conditions.empty());
}

}  // namespace interface_evaluate_all_test
