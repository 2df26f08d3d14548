// The generated export resources, alone and compiled.
#include <gtest/gtest.h>

#include <variant>

#include "runtime/compile/compile.hpp"
#include "runtime/config/config.hpp"
#include "runtime/export/generate.hpp"
#include "support/files.hpp"
#include "support/resources.hpp"

namespace export_generate_test {

using namespace tarv;
namespace fs = std::filesystem;

namespace {

config::ExportConfig settings(const std::string& interval) {
  config::ExportConfig c;
  c.connection = "whatever";
  c.dataset = "ds";
  c.interval = *duration::Duration::parse(interval);
  return c;
}

const kind::CommandCondition& drift_condition(const std::vector<kind::TarvKind>& docs) {
  return *std::get<kind::ConditionsResource>(docs.at(0)).spec.conditions.at(0).command();
}

}  // namespace

TEST(ExportGenerate, FiveDocumentsInOrder) {
  auto docs = exporting::generate_export_resources(config::ExportConfig{"c", "d"});
  ASSERT_EQ(docs.size(), 5u);
  std::vector<std::string> kinds, names;
  for (const auto& d : docs) {
    kinds.emplace_back(kind::kind_name(d));
    names.push_back(kind::metadata(d).name);
    EXPECT_EQ(kind::api_version(d), kind::API_VERSION);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"Conditions", "Sync", "Asset", "Asset", "Asset"}));
  EXPECT_EQ(names, (std::vector<std::string>{"tarv-export-drift", "tarv-export", "tarv-export-evaluate_logs",
                                             "tarv-export-sync_logs", "tarv-export-sync_evaluations"}));

  const auto& condition = drift_condition(docs);
  EXPECT_EQ(condition.name, "unexported-rows");
  EXPECT_EQ(condition.run, (std::vector<std::string>{
                               "sh", "-c", "{ tarv export --select {{ sync.table }} --dry-run || echo false; } | jq -e '.[] | .count == 0'"}));
  EXPECT_TRUE(condition.env.empty());
  EXPECT_FALSE(condition.evaluate_cache_ttl);

  const auto& sync = std::get<kind::SyncResource>(docs[1]).spec;
  EXPECT_FALSE(sync.pre);
  EXPECT_FALSE(sync.post);
  EXPECT_EQ(sync.run.args, (std::vector<std::string>{"tarv", "export", "--select", "{{ sync.table }}"}));
  EXPECT_TRUE(sync.run.env.empty());

  const char* tables[] = {"evaluate_logs", "sync_logs", "sync_evaluations"};
  for (int i = 0; i < 3; ++i) {
    const auto& asset = std::get<kind::AssetResource>(docs[2 + i]).spec;
    EXPECT_TRUE(asset.tags.empty());
    EXPECT_FALSE(asset.connection);
    EXPECT_TRUE(asset.upstreams.empty());
    EXPECT_TRUE(asset.auto_sync);
    EXPECT_FALSE(asset.evaluate_cache_ttl);
    EXPECT_FALSE(asset.model_name);
    ASSERT_EQ(asset.on_drift.size(), 1u);
    EXPECT_EQ(asset.on_drift[0].conditions, "tarv-export-drift");
    EXPECT_EQ(asset.on_drift[0].sync, "tarv-export");
    EXPECT_EQ(asset.on_drift[0].with, (std::unordered_map<std::string, std::string>{{"table", tables[i]}}));
    EXPECT_EQ(asset.on_drift[0].merge_position, kind::MergePosition::BeforeOrigin);
  }
}

TEST(ExportGenerate, IntervalCutToWholeSeconds) {
  struct Case {
    std::string configured, text;
    std::uint64_t seconds;
  };
  for (const Case& c : std::vector<Case>{{"30m", "30m", 1800},
                                         {"1.5s", "1s", 1},
                                         {"90m", "1h 30m", 5400},
                                         {"2days", "2days", 172800},
                                         {"25h", "1day 1h", 90000}}) {
    auto docs = exporting::generate_export_resources(settings(c.configured));
    const auto& interval = *drift_condition(docs).interval;
    EXPECT_EQ(interval.text(), c.text) << c.configured;
    EXPECT_EQ(interval.length().seconds, c.seconds) << c.configured;
    EXPECT_EQ(interval.length().nanos, 0u) << c.configured;
  }
  // The default interval.
  EXPECT_EQ(drift_condition(exporting::generate_export_resources(config::ExportConfig{"c", "d"})).interval->text(),
            "30m");
}

TEST(ExportGenerate, CompileWithAnExportSectionWritesTheThreeAssets) {
  test::TempDir dir;
  test::write_file(dir / "resources" / "a.yaml",
                   test::conditions_doc("checks") + "---\n" + test::sync_doc("load") + "---\n" +
                       test::resource_doc("Asset", "orders",
                                          "\n  onDrift:\n    - conditions: checks\n      sync: load"));
  auto out = compile::compile(dir / "resources", dir / "target", settings("1h"));
  ASSERT_TRUE(out) << out.error().display();
  std::vector<std::string> names;
  for (const auto& a : out->assets) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"orders", "tarv-export-evaluate_logs", "tarv-export-sync_logs",
                                             "tarv-export-sync_evaluations"}));
  const auto& sync_logs = out->assets[2];
  ASSERT_EQ(sync_logs.resolved.size(), 1u);
  EXPECT_EQ(sync_logs.resolved[0].sync.run.args,
            (std::vector<std::string>{"tarv", "export", "--select", "sync_logs"}));
  EXPECT_EQ(sync_logs.resolved[0].conditions.at(0).command()->run.at(2),
            "{ tarv export --select sync_logs --dry-run || echo false; } | jq -e '.[] | .count == 0'");
  EXPECT_EQ(sync_logs.resolved[0].conditions.at(0).interval()->text(), "1h");
  for (const auto& name : names) EXPECT_TRUE(fs::exists(dir / "target" / "assets" / (name + ".yaml"))) << name;

  // Without export settings nothing is added.
  auto plain = compile::compile(dir / "resources", dir / "target2", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->assets.size(), 1u);
}

}  // namespace export_generate_test
