// One compiled asset evaluated from its file's text.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/evaluate.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/files.hpp"

using tarv::interface::evaluate::evaluate_from_compiled;
using tarv::test::command_condition;
using tarv::test::run_task;
using tarv::test::TempDir;
namespace fs = std::filesystem;

// The asset starts with one handler whose condition runs "true". A copy of that handler, given a
// condition that runs "false", is appended so the result must gather conditions from both
// handlers.
TEST(EvaluateFromCompiled, EvaluatesEveryHandlersConditionsAndCachesTheResult) {
  TempDir dir;
  auto asset = tarv::test::resolved_asset("orders", {command_condition("ok", {"true"})},
                                          tarv::test::sync_spec({"true"}));
  // Copying the first handler keeps its sync spec, so the two handlers differ only in their
  // conditions.
  auto second = asset.resolved.front();
  second.conditions = {command_condition("bad", {"false"})};
  asset.resolved.push_back(second);
  auto r = run_task(evaluate_from_compiled(tarv::compile::render_compiled_asset(asset), dir / "cache", std::nullopt,
                                           std::nullopt));
  ASSERT_TRUE(r) << r.error().display();
  // One drifted condition is enough to make ready false. The expected text also fixes the key
  // order and lists the conditions in handler order.
  EXPECT_EQ(*r,
            "{\"assetName\":\"orders\",\"ready\":false,\"conditions\":["
            "{\"conditionName\":\"ok\",\"conditionType\":\"Command\",\"status\":{\"state\":\"ready\"}},"
            "{\"conditionName\":\"bad\",\"conditionType\":\"Command\",\"status\":{\"state\":\"drifted\","
            "\"reason\":\"'false' exited with code 1\"}}]}");
  EXPECT_TRUE(fs::exists(dir / "cache" / "orders.json"));
}

TEST(EvaluateFromCompiled, LoggedOnlyWithBothPathsAndUnreadableTextFails) {
  TempDir dir;
  auto text = tarv::compile::render_compiled_asset(
      tarv::test::resolved_asset("orders", {command_condition("ok", {"true"})}, tarv::test::sync_spec({"true"})));
  // With both a database path and a logs directory, the evaluation is logged and its id appears in
  // the result.
  auto logged = run_task(evaluate_from_compiled(text, dir / "cache", dir / "logs.db", dir / "logs"));
  ASSERT_TRUE(logged) << logged.error().display();
  EXPECT_TRUE(nlohmann::json::parse(*logged).contains("evaluationId"));

  // With only the database path given, nothing is logged, and the database file is not even
  // created.
  auto half = run_task(evaluate_from_compiled(text, dir / "cache", dir / "other.db", std::nullopt));
  ASSERT_TRUE(half);
  EXPECT_FALSE(nlohmann::json::parse(*half).contains("evaluationId"));
  EXPECT_FALSE(fs::exists(dir / "other.db"));

  auto bad = run_task(evaluate_from_compiled("spec: [", dir / "cache", std::nullopt, std::nullopt));
  ASSERT_FALSE(bad);
  // rfind with a start position of 0 matches only at the front, so this checks that the message
  // begins with the prefix.
  EXPECT_EQ(bad.error().display().rfind("failed to parse compiled asset: ", 0), 0u) << bad.error().display();
}
