/*
 * Covers the planning side of syncs without running anything: parse_stage_list reads a
 * comma-separated stage filter, resolve_stages matches a filter against the stages a spec defines,
 * dry_run_sync lists what would run, and serialize and SyncError turn results and failures into
 * text. Each test builds SyncSpec values directly, with fields in pre, run, post order.
 */
#include <gtest/gtest.h>

#include "interface/sync/serialize.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/plan.hpp"

namespace sync_plan_test {

using namespace tarv::sync;
using tarv::kind::SyncSpec;
using tarv::kind::SyncStep;

namespace {

// A command step with the given argv and no env.
SyncStep step(std::vector<std::string> args) { return SyncStep{tarv::kind::StepType::Command, std::move(args), {}}; }

}  // namespace

TEST(SyncStageList, ParsesTrimmedNamesInOrder) {
  struct Case {
    const char* text;
    std::vector<Stage> stages;
    const char* bad;  // non-null: the trimmed piece named in the error
  };
  // Pieces are trimmed and kept in order, duplicates included; an empty text, a blank text or a
  // trailing comma fails on an empty piece, names are case-sensitive, and the first unknown piece
  // is the one reported.
  const Case cases[] = {
      {"run", {Stage::Run}, nullptr},
      {" run ,\tpre ", {Stage::Run, Stage::Pre}, nullptr},
      {"run,run", {Stage::Run, Stage::Run}, nullptr},
      {"pre,run,post", {Stage::Pre, Stage::Run, Stage::Post}, nullptr},
      {"\xC2\xA0post\xE2\x80\x83", {Stage::Post}, nullptr},  // Unicode white space is trimmed too
      {"", {}, ""},
      {"   ", {}, ""},
      {"run,", {}, ""},
      {"RUN", {}, "RUN"},
      {"run, deploy , nope", {}, "deploy"},
  };
  for (const auto& c : cases) {
    auto r = parse_stage_list(c.text);
    if (c.bad == nullptr) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.stages) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().code, SyncError::Code::StageNotDefined);
      EXPECT_EQ(r.error().display(), std::string("stage '") + c.bad + "' is not defined in sync spec");
    }
  }
}

TEST(SyncResolveStages, FollowsSpecOrderAndDropsWhatTheSpecLacks) {
  SyncSpec with_pre{step({"prep"}), step({"go"}), std::nullopt};
  SyncSpec all{step({"prep"}), step({"go"}), step({"after"})};
  // No filter means every stage the spec defines, in pre, run, post order.
  EXPECT_EQ(resolve_stages(with_pre, std::nullopt), (std::vector<Stage>{Stage::Pre, Stage::Run}));
  EXPECT_EQ(resolve_stages(all, std::nullopt), (std::vector<Stage>{Stage::Pre, Stage::Run, Stage::Post}));
  EXPECT_EQ(resolve_stages(with_pre, std::vector<Stage>{Stage::Run, Stage::Pre}),
            (std::vector<Stage>{Stage::Pre, Stage::Run}));
  EXPECT_EQ(resolve_stages(with_pre, std::vector<Stage>{Stage::Post}), std::vector<Stage>{});
  // resolve_stages drops the duplicate that parse_stage_list keeps, and an empty filter selects
  // nothing, unlike no filter at all.
  EXPECT_EQ(resolve_stages(all, std::vector<Stage>{Stage::Run, Stage::Run}), std::vector<Stage>{Stage::Run});
  EXPECT_EQ(resolve_stages(all, std::vector<Stage>{}), std::vector<Stage>{});
}

TEST(SyncDryRun, ListsArgsNeverEnv) {
  SyncStep run = step({"dbt", "run", "--select", "orders"});
  // The env value must show up neither in the dry run nor in its serialized form.
  run.env = {{"SECRET", "hunter2"}};
  SyncSpec spec{step({"echo", "pre"}), run, std::nullopt};
  auto d = dry_run_sync("orders", spec, std::nullopt);
  EXPECT_EQ(d, (DryRunSyncResult{"orders", {DryRunStage{Stage::Pre, {"echo", "pre"}},
                                            DryRunStage{Stage::Run, {"dbt", "run", "--select", "orders"}}}}));
  auto text = tarv::interface::sync::serialize(d);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->find("hunter2"), std::string::npos);
  // With nothing selected, stages is an empty array and syncType is still "sync".
  EXPECT_EQ(*tarv::interface::sync::serialize(dry_run_sync("orders", spec, std::vector<Stage>{Stage::Post})),
            R"({"assetName":"orders","syncType":"sync","stages":[]})");
}

TEST(SyncSerialize, InvalidUtf8IsASerializationError) {
  // A \xff byte in stdout makes serialization fail instead of producing text that is not UTF-8.
  auto r = tarv::interface::sync::serialize(SyncExecutionResult{"e", "a", {StageResult{Stage::Run, 0, "\xff", "", "s", "f", {}}}, true});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, SyncError::Code::Serialization);
  // rfind at position 0 checks that the text starts with the prefix.
  EXPECT_EQ(r.error().display().rfind("serialization error: ", 0), 0u);
}

TEST(SyncError, DisplayTexts) {
  using C = SyncError::Code;
  EXPECT_EQ(SyncError(C::SpecNotDefined, "orders").display(), "sync spec not defined for asset 'orders'");
  EXPECT_EQ(SyncError(C::Spawn, "dbt: No such file or directory").display(),
            "failed to spawn process: dbt: No such file or directory");
  // Errors from other modules are wrapped, and their own display text follows a prefix naming the
  // module.
  EXPECT_EQ(SyncError(tarv::IoError::other("boom")).display(), "I/O error: boom");
  EXPECT_EQ(SyncError(tarv::log::LogError::invalid_asset_name("a/b")).display(), "log error: invalid asset name: a/b");
  EXPECT_EQ(SyncError(C::ParseCompiledAsset, "bad").display(), "failed to parse compiled asset: bad");
  EXPECT_EQ(SyncError(tarv::compile::CompileError::cycle("a")).display(),
            "compile error: dependency cycle detected involving 'a'");
  EXPECT_EQ(SyncError(C::DbtCloud, "job running").display(), "dbt Cloud error: job running");
  EXPECT_EQ(SyncError(C::InvalidSyncType, "full").display(), "invalid sync_type: full");
}

}  // namespace sync_plan_test
