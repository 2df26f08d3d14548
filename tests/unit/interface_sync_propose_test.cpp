// Sync proposals over a compiled target directory: evaluation, stages,
// failures in their order, and the JSON of a proposal.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines a
// coroutine frame's allocation into the test's driver.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "interface/sync/propose.hpp"
#include "support/async.hpp"
#include "support/compiled_target.hpp"
#include "support/files.hpp"

namespace interface_sync_propose_test {

using tarv::compile::ResolvedAsset;
using tarv::interface::sync::propose_sync_all;
using tarv::interface::sync::SyncProposal;
using tarv::sync::Stage;
using tarv::sync::SyncError;
using tarv::test::command;
using tarv::test::resolved_asset;
using tarv::test::run_task;
using tarv::test::sync_spec;
using tarv::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Fixture for the tests below. Each propose call writes its assets into a new target directory
// under one TempDir and runs propose_sync_all on it to completion. Every call in a test shares the
// same cache directory, so cache files from an earlier call are still there for later checks.
class ProposeSync : public ::testing::Test {
 protected:
  // The arguments feed propose_sync_all directly. stages is the raw stage-list text, and nullopt
  // means no filter. sync_type is checked by the callee, not here. An empty selectors list takes
  // every asset. The Expected comes back as it is, so a test can look at either the proposals or
  // the SyncError.
  tarv::Expected<std::vector<SyncProposal>, SyncError> propose(std::vector<ResolvedAsset> assets,
                                                                std::optional<std::string> stages = {},
                                                                std::string sync_type = "sync",
                                                                std::vector<std::string> selectors = {}) {
    // Pre-increment makes the first call write target1, the path the first test reads back. A
    // fresh directory per call keeps one call's assets out of the next call's proposals.
    fs::path target = dir_ / ("target" + std::to_string(++targets_));  // a fresh one per call
    tarv::test::write_target(target, assets);
    return run_task(propose_sync_all(target, std::move(selectors), std::move(sync_type), std::move(stages),
                                     dir_ / "cache", std::nullopt, std::nullopt));
  }

  // Dereferences p.stages without a check, so pass only proposals whose asset has a sync spec.
  static std::vector<Stage> stages_of(const SyncProposal& p) {
    std::vector<Stage> out;
    for (const auto& s : *p.stages) out.push_back(s.stage);
    return out;
  }

  TempDir dir_;
  int targets_ = 0;
};

// The single Command condition runs `true`, and the sync spec has a run stage and a pre stage. A
// proposal for this asset is therefore ready and lists Pre then Run.
ResolvedAsset ready_asset(std::string name) {
  return resolved_asset(std::move(name), {command("ok", {"true"})},
                        sync_spec({"echo", "run"}, std::vector<std::string>{"echo", "pre"}));
}

}  // namespace

// The assets are given as b before a, so the order of the results cannot come from input order. A
// ready asset still gets its full stage list.
TEST_F(ProposeSync, EveryAssetGetsItsEvaluationAndStagesEvenWhenReady) {
  auto r = propose({ready_asset("b"), ready_asset("a")});
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].asset, "a");  // no selectors: file names in byte order
  EXPECT_EQ((*r)[1].asset, "b");
  const auto& a = (*r)[0];
  ASSERT_TRUE(a.evaluation);
  EXPECT_TRUE(a.evaluation->ready);
  EXPECT_FALSE(a.evaluation->evaluation_id);
  // sync_spec takes the run arguments before the pre arguments, yet Pre comes first. Stages are
  // listed in stage order, not in the order they were declared.
  EXPECT_EQ(stages_of(a), (std::vector<Stage>{Stage::Pre, Stage::Run}));
  EXPECT_EQ(a.compiled_yaml, tarv::test::read_file(dir_ / "target1" / "assets" / "a.yaml"));
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "a.json"));  // proposing evaluates, which caches
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "b.json"));
}

// The only condition runs `false`, so the evaluation is drifted and gives the exit code as its
// reason. There is no pre stage, so only run appears. The expected text has keys in alphabetical
// order at every level and has no compiled YAML.
TEST_F(ProposeSync, ProposalJsonHasSortedKeysAndNoYaml) {
  auto r = propose({resolved_asset("orders", {command("c", {"false"})}, sync_spec({"echo", "x"}))});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(tarv::interface::sync::to_json((*r)[0]).dump(),
            "{\"asset\":\"orders\",\"evaluation\":{\"conditions\":[{\"conditionName\":\"c\",\"conditionType\":"
            "\"Command\",\"status\":{\"reason\":\"'false' exited with code 1\",\"state\":\"drifted\"}}],"
            "\"ready\":false},\"stages\":[{\"args\":[\"echo\",\"x\"],\"stage\":\"run\"}],\"syncType\":\"sync\"}");
}

// The first asset has no sync spec and no conditions: it keeps an evaluation with an empty
// condition list but gets no stages. The second asset's check program cannot be started: it loses
// only its evaluation and keeps its stages. The call as a whole still succeeds, and to_json leaves
// out each missing part instead of writing null.
TEST_F(ProposeSync, MissingHandlerOrFailedEvaluationOnlyLeavesThatPartOut) {
  auto r = propose({resolved_asset("no_sync", {}, std::nullopt),
                    resolved_asset("unreachable", {command("c", {"/nonexistent/tarv-check"})},
                                   sync_spec({"echo", "x"}))});
  ASSERT_TRUE(r) << r.error().display();
  const auto& no_sync = (*r)[0];
  EXPECT_FALSE(no_sync.stages);
  ASSERT_TRUE(no_sync.evaluation);
  EXPECT_TRUE(no_sync.evaluation->conditions.empty());
  const auto& unreachable = (*r)[1];
  EXPECT_FALSE(unreachable.evaluation);
  ASSERT_TRUE(unreachable.stages);
  EXPECT_EQ(unreachable.stages->size(), 1u);
  auto json = tarv::interface::sync::to_json(no_sync);
  EXPECT_FALSE(json.contains("stages"));
  EXPECT_FALSE(tarv::interface::sync::to_json(unreachable).contains("evaluation"));
}

// "run, pre" has a space and names the stages in reverse order, yet the result is still Pre then
// Run.
TEST_F(ProposeSync, StageListsFilterAndKeepStageOrder) {
  auto r = propose({ready_asset("a")}, std::string("run, pre"));
  ASSERT_TRUE(r);
  EXPECT_EQ(stages_of((*r)[0]), (std::vector<Stage>{Stage::Pre, Stage::Run}));

  // "post" is a stage this asset's spec lacks. It gives a present but empty list, which the JSON
  // writes as an empty array rather than leaving out.
  auto post = propose({ready_asset("a")}, std::string("post"));
  ASSERT_TRUE(post);
  ASSERT_TRUE((*post)[0].stages);
  EXPECT_TRUE((*post)[0].stages->empty());
  EXPECT_EQ(tarv::interface::sync::to_json((*post)[0])["stages"], nlohmann::json::array());
}

// An empty stage list is refused, but only after the first asset's evaluation has run and been
// cached.
TEST_F(ProposeSync, BadStageListFailsAtTheFirstAssetWithASync) {
  auto empty = propose({ready_asset("a")}, std::string(""));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "stage '' is not defined in sync spec");
  EXPECT_TRUE(fs::exists(dir_ / "cache" / "a.json"));  // its evaluation ran first

  // The stage text is only checked when an asset with a sync spec is reached. An asset without
  // one, or no assets at all, never trips on "bogus".
  auto never_parsed = propose({resolved_asset("x", {}, std::nullopt)}, std::string("bogus"));
  ASSERT_TRUE(never_parsed) << never_parsed.error().display();

  auto nothing_selected = propose({}, std::string("bogus"));
  ASSERT_TRUE(nothing_selected);
  EXPECT_TRUE(nothing_selected->empty());
}

// The target directory does not exist and "SYNC" is also invalid, yet the error is Compile.
// Loading is therefore checked first.
TEST_F(ProposeSync, LoadingIsCheckedBeforeTheSyncType) {
  auto missing = run_task(propose_sync_all(dir_ / "nope", {}, "SYNC", std::nullopt, dir_ / "cache", std::nullopt,
                                           std::nullopt));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, SyncError::Code::Compile);

  // sync_type must match exactly, so case differences and trailing spaces are refused. The message
  // repeats the given text.
  for (const char* type : {"SYNC", "sync ", "Sync"}) {
    auto r = propose({}, std::nullopt, type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), std::string("invalid sync_type: ") + type);
  }
}

// A valid target is written, then its compiled file is overwritten with truncated YAML. Unlike a
// failed evaluation, this ends the whole call with ParseCompiledAsset.
TEST_F(ProposeSync, UnreadableCompiledAssetEndsTheCall) {
  tarv::test::write_target(dir_ / "target", {ready_asset("a")});
  tarv::test::write_file(dir_ / "target" / "assets" / "a.yaml", "spec: [");
  auto r = run_task(propose_sync_all(dir_ / "target", {}, "sync", std::nullopt, dir_ / "cache", std::nullopt,
                                     std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, SyncError::Code::ParseCompiledAsset);
}

}  // namespace interface_sync_propose_test
