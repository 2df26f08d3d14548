// The generated export resources, alone and compiled.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <variant>

#include <nlohmann/json.hpp>

#include "runtime/compile/compile.hpp"
#include "runtime/compile/resolve.hpp"
#include "runtime/config/config.hpp"
#include "runtime/evaluate/command.hpp"
#include "runtime/export/generate.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/resources.hpp"

namespace export_generate_test {

using namespace tarv;
namespace fs = std::filesystem;

namespace {

// Builds an export section around an interval string. The string must parse, because the parse
// result is dereferenced without a check. The connection and dataset are filler values that these
// tests never read back.
config::ExportConfig settings(const std::string& interval) {
  config::ExportConfig c;
  c.connection = "whatever";
  c.dataset = "ds";
  c.interval = *duration::Duration::parse(interval);
  return c;
}

// The drift condition is the first condition of the first generated document. std::get throws if
// that document is not a Conditions resource, and at() throws if it has no condition, so a change
// in document order fails here at once.
const kind::CommandCondition& drift_condition(const std::vector<kind::TarvKind>& docs) {
  return *std::get<kind::ConditionsResource>(docs.at(0)).spec.conditions.at(0).command();
}

}  // namespace

TEST(ExportGenerate, FiveDocumentsInOrder) {
  // With only a connection and dataset given, the interval keeps its default, which
  // IntervalCutToWholeSeconds checks is 30m.
  auto docs = exporting::generate_export_resources(config::ExportConfig{"c", "d"});
  ASSERT_EQ(docs.size(), 5u);
  std::vector<std::string> kinds, names;
  for (const auto& d : docs) {
    kinds.emplace_back(kind::kind_name(d));
    names.push_back(kind::metadata(d).name);
    // Every one of the five documents carries the same API version.
    EXPECT_EQ(kind::api_version(d), kind::API_VERSION);
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"Conditions", "Sync", "Asset", "Asset", "Asset"}));
  EXPECT_EQ(names, (std::vector<std::string>{"tarv-export-drift", "tarv-export", "tarv-export-evaluate_logs",
                                             "tarv-export-sync_logs", "tarv-export-sync_evaluations"}));

  const auto& condition = drift_condition(docs);
  EXPECT_EQ(condition.name, "unexported-rows");
  // The command is `sh -c SCRIPT sh TABLE`. sh binds the fourth element to $0 and the fifth to $1,
  // so the script reads the table from its arguments. The template therefore sits only in the
  // fifth element and never inside script text.
  ASSERT_EQ(condition.run.size(), 5u);
  EXPECT_EQ(condition.run[0], "sh");
  EXPECT_EQ(condition.run[1], "-c");
  EXPECT_EQ(condition.run[2].find("{{"), std::string::npos) << "the table must reach the shell as data";
  EXPECT_EQ(condition.run[3], "sh");
  EXPECT_EQ(condition.run[4], "{{ sync.table }}");
  EXPECT_TRUE(condition.env.empty());
  EXPECT_FALSE(condition.evaluate_cache_ttl);

  const auto& sync = std::get<kind::SyncResource>(docs[1]).spec;
  EXPECT_FALSE(sync.pre);
  EXPECT_FALSE(sync.post);
  // The sync reruns the host binary as an export of only the table that the asset passes through
  // `with`.
  EXPECT_EQ(sync.run.args, (std::vector<std::string>{"tarv", "export", "--select", "{{ sync.table }}"}));
  EXPECT_TRUE(sync.run.env.empty());

  // Documents 2 to 4 are the assets, in the same order as these names. Each one triggers the
  // shared condition and sync on drift and passes its own table as `with`.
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

// The configured interval is cut to whole seconds and written largest unit first. 1.5s loses its
// half second and becomes 1s. 90m is 5400 s and reads "1h 30m". 25h is 90000 s and reads "1day
// 1h".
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
  // The user's file holds a Conditions document, a Sync document and an asset `orders` whose
  // onDrift refers to both, so the compile also has user resources to resolve.
  test::write_file(dir / "resources" / "a.yaml",
                   test::conditions_doc("checks") + "---\n" + test::sync_doc("load") + "---\n" +
                       test::resource_doc("Asset", "orders",
                                          "\n  onDrift:\n    - conditions: checks\n      sync: load"));
  // Export settings make the compiler append the three generated assets after the user's own,
  // resolve their onDrift entries and write a file for each.
  auto out = compile::compile(dir / "resources", dir / "target", settings("1h"));
  ASSERT_TRUE(out) << out.error().display();
  std::vector<std::string> names;
  for (const auto& a : out->assets) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"orders", "tarv-export-evaluate_logs", "tarv-export-sync_logs",
                                             "tarv-export-sync_evaluations"}));
  // Index 2 is sync_logs, in the order orders, evaluate_logs, sync_logs, sync_evaluations.
  const auto& sync_logs = out->assets[2];
  ASSERT_EQ(sync_logs.resolved.size(), 1u);
  EXPECT_EQ(sync_logs.resolved[0].sync.run.args,
            (std::vector<std::string>{"tarv", "export", "--select", "sync_logs"}));
  // Resolution replaces only the templated argument: the script at index 2 is identical to the
  // generated one, while the $1 argument at index 4 becomes the table name.
  const auto& run = sync_logs.resolved[0].conditions.at(0).command()->run;
  EXPECT_EQ(run.at(2), drift_condition(exporting::generate_export_resources(settings("1h"))).run.at(2));
  EXPECT_EQ(run.at(4), "sync_logs");
  // The "1h" interval from the settings reaches the compiled condition.
  EXPECT_EQ(sync_logs.resolved[0].conditions.at(0).interval()->text(), "1h");
  for (const auto& name : names) EXPECT_TRUE(fs::exists(dir / "target" / "assets" / (name + ".yaml"))) << name;

  // Without export settings nothing is added.
  auto plain = compile::compile(dir / "resources", dir / "target2", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->assets.size(), 1u);
}

namespace {

// A program's path on this process's search path, or "".
std::string on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  // Splits PATH on ':' and returns the first directory in which the program is executable for this
  // process. Empty entries are skipped rather than read as the current directory.
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return (fs::path(dir) / program).string();
  }
  return "";
}

// Runs the generated drift condition, as compiled for `table`, with a
// search path of one directory holding `sh` and `cat`, and `jq` and a fake host
// `tarv` when asked. The fake host writes its arguments, one a line, to
// "args", prints `answer` and exits with `code`.
class DriftCondition {
 public:
  explicit DriftCondition(const std::string& table) {
    kind::CommandCondition generated =
        drift_condition(exporting::generate_export_resources(config::ExportConfig{"c", "d"}));
    // Expands the templates for an asset named "asset" with `with` {table: table}, so run_ holds
    // the exact argument list that evaluate later runs.
    auto compiled =
        compile::expand_condition_templates(kind::DesiredCondition{generated}, "asset", "asset", {{"table", table}});
    run_ = compiled.command()->run;
    fs::create_directories(dir_ / "bin");
    // Only sh and cat are linked once. tarv and jq are added or removed on each evaluation, so
    // each case controls which of them the script can find.
    for (const char* tool : {"sh", "cat"}) fs::create_symlink(on_path(tool), dir_ / "bin" / tool);
  }

  std::string evaluate(const std::string& answer, int code, bool host = true, bool jq = true) {
    test::write_file(dir_ / "answer", answer);
    if (host) {
      // The script's paths are in single quotes, and printf '%s\n' "$@" writes each argument on
      // its own line, so an argument with spaces or shell syntax comes out unchanged as one line.
      test::write_file(dir_ / "bin" / "tarv", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                                                  "'\ncat '" + (dir_ / "answer").string() + "'\nexit " +
                                                  std::to_string(code) + "\n");
      // owner_all includes execute permission, so the shell can run the fake host.
      fs::permissions(dir_ / "bin" / "tarv", fs::perms::owner_all);
    } else {
      fs::remove(dir_ / "bin" / "tarv");
    }
    // The old jq link is removed first so that create_symlink does not fail on an existing entry.
    fs::remove(dir_ / "bin" / "jq");
    if (jq) fs::create_symlink(on_path("jq"), dir_ / "bin" / "jq");
    // Removing args before each run makes host_args report "(not run)" instead of the previous
    // case's arguments.
    fs::remove(dir_ / "args");
    // PATH is the only environment variable given, and it holds just the bin directory, so the
    // script sees none of the machine's other tools.
    auto r = test::run_task(evaluate::evaluate_command(run_, {{"PATH", (dir_ / "bin").string()}}));
    if (!r) return "error: " + r.error().display();
    // A failed evaluation returns "error: ..." rather than either outcome, so a case that expects
    // "drifted" cannot pass when evaluation itself failed.
    return r->is_ready() ? "ready" : "drifted";
  }

  // What the fake host was given, or "(not run)".
  std::string host_args() const {
    return fs::exists(dir_ / "args") ? test::read_file(dir_ / "args") : "(not run)";
  }
  const test::TempDir& dir() const { return dir_; }

 private:
  test::TempDir dir_;
  std::vector<std::string> run_;
};

}  // namespace

// Ready needs all of these: the host exits 0, jq is present, and the output is a single JSON array
// with exactly one element whose table equals the asset's table and whose count is the number 0.
// Two matching elements, a second JSON document, a count of "0" as text, a missing count or an
// object all give drifted.
TEST(ExportGenerate, TheDriftConditionIsReadyOnlyWhenTheHostReportsItsTableAtZero) {
  ASSERT_NE(on_path("jq"), "") << "jq is needed on the search path";
  struct Case {
    const char* label;
    std::string answer;
    int code;
    bool host, jq;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"T at 0", R"([{"table":"sync_logs","count":0,"file_count":0}])", 0, true, true, "ready"},
      {"T at 0, printed over lines", "[\n  {\"table\": \"sync_logs\", \"count\": 0}\n]\n", 0, true, true, "ready"},
      {"nothing", "", 0, true, true, "drifted"},
      {"[]", "[]", 0, true, true, "drifted"},
      {"T at 2", R"([{"table":"sync_logs","count":2,"file_count":1}])", 0, true, true, "drifted"},
      {"another table at 0", R"([{"table":"evaluate_logs","count":0}])", 0, true, true, "drifted"},
      {"several, the last at 0", R"([{"table":"sync_logs","count":5},{"table":"evaluate_logs","count":0}])", 0,
       true, true, "drifted"},
      {"several, all at 0", R"([{"table":"sync_logs","count":0},{"table":"sync_logs","count":0}])", 0, true, true,
       "drifted"},
      {"two answers at 0", "[{\"table\":\"sync_logs\",\"count\":0}]\n[{\"table\":\"sync_logs\",\"count\":0}]", 0,
       true, true, "drifted"},
      {"count as text", R"([{"table":"sync_logs","count":"0"}])", 0, true, true, "drifted"},
      {"no count", R"([{"table":"sync_logs"}])", 0, true, true, "drifted"},
      {"an object, not a list", R"({"table":"sync_logs","count":0})", 0, true, true, "drifted"},
      {"not JSON", "oops", 0, true, true, "drifted"},
      {"host failing after T at 0", R"([{"table":"sync_logs","count":0}])", 1, true, true, "drifted"},
      {"host missing", "", 0, false, true, "drifted"},
      {"jq missing", R"([{"table":"sync_logs","count":0}])", 0, true, false, "drifted"},
  };
  // One DriftCondition serves every case, because evaluate resets the answer, host, jq and args
  // each time.
  DriftCondition condition("sync_logs");
  for (const auto& c : cases) {
    EXPECT_EQ(condition.evaluate(c.answer, c.code, c.host, c.jq), c.want) << c.label;
    if (c.host) {
      // Whatever it answers, the host is asked for a dry run of exactly the one table.
      EXPECT_EQ(condition.host_args(), "export\n--select\nsync_logs\n--dry-run\n") << c.label;
    }
  }
}

// A table name written in a user's asset is compiled into the generated
// condition like any `with` value: it stays one argument, never shell
// syntax, and jq compares it as text.
TEST(ExportGenerate, ATableNameInTheDriftConditionStaysData) {
  const std::string made = "tarv-export-PWNED";
  // Each name tries a different way out of a shell word: a command separator, command
  // substitution, closing a double or single quote, backticks, and last a concatenation that could
  // only match if the name were spliced into the jq program.
  for (std::string table : {"x; : > " + made, "$(: > " + made + ")", "x\"; : > " + made + "; echo \"",
                            "x' || : > " + made + "; echo '", "`: > " + made + "`", std::string("\" + $table + \"")}) {
    DriftCondition condition(table);
    fs::path pwned = fs::current_path() / made;
    // nlohmann::json escapes the name when dumping, so the answer names exactly the table the
    // condition was compiled for.
    nlohmann::json answer = nlohmann::json::array({{{"table", table}, {"count", 0}}});
    EXPECT_EQ(condition.evaluate(answer.dump(), 0), "ready") << table;
    EXPECT_EQ(condition.host_args(), "export\n--select\n" + table + "\n--dry-run\n") << table;
    // An answer that names another table must still drift. This shows the ready result above comes
    // from comparing names, not from ignoring them.
    EXPECT_EQ(condition.evaluate(R"([{"table":"x","count":0}])", 0), "drifted") << table;
    // If any part of the name ran as shell code, this file would exist in the current directory.
    EXPECT_FALSE(fs::exists(pwned)) << table;
    // The file is removed in every case, so a leftover from one name cannot be blamed on the next.
    fs::remove(pwned);
  }
}

}  // namespace export_generate_test
