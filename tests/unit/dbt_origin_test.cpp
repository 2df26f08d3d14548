// Origin expansion against the fake dbt of tests/fakes/dbt: the command
// lines dbt is given, its failures, the manifest file, listing the
// Origins' projects, `dbt debug`, and whole compiles of Origins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "runtime/compile/compile.hpp"
#include "runtime/dbt/origin.hpp"
#include "runtime/kind/kind.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/resources.hpp"

namespace dbt_origin_test {

namespace fs = std::filesystem;
namespace dbt = tarv::dbt;
namespace kind = tarv::kind;
using tarv::test::read_file;
using tarv::test::resource_doc;
using tarv::test::ScopedEnv;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// TARV_SOURCE_DIR is expected as a compile-time definition, so the fake is found regardless of the
// working directory.
const std::string kFakeDbtDir = std::string(TARV_SOURCE_DIR) + "/tests/fakes/dbt";

std::string path_with_fake_dbt() {
  const char* path = std::getenv("PATH");
  // The fake's directory comes first, so its dbt is found before any other. If PATH is unset, a
  // minimal fallback is appended.
  return kFakeDbtDir + ":" + (path ? path : "/usr/bin:/bin");
}

// A temporary workspace whose dbt is the fake, logging its command lines.
struct Workspace {
  TempDir dir;
  // Members are initialised in declaration order, so `dir` exists before `log` builds its path
  // from it. Changing that order would break the log path.
  ScopedEnv path{"PATH", path_with_fake_dbt().c_str()};
  // The fake dbt appends one line per run to this file, and runs() reads it back.
  ScopedEnv log{"FAKE_DBT_LOG", (dir / "dbt.log").c_str()};

  fs::path project(const std::string& name) const { return dir / name; }
  fs::path resources() const { return dir / "resources"; }
  fs::path target() const { return dir / "target"; }

  // The manifest the fake dbt "compiles" for the project.
  void manifest(const std::string& project_name, const std::string& text) const {
    // Sets up the manifest the fake produces for that project. The failure case shows generation
    // reading <project>/target/manifest.json.
    write_file(project(project_name) / "manifest.json", text);
  }
  // Per-project control of the fake: exit status, stdout, stderr, and whether a manifest is
  // written, per command.
  void fake_settings(const std::string& project_name, const std::string& json) const {
    write_file(project(project_name) / "fake_dbt.json", json);
  }
  // Each line of the log: the arguments of one dbt run, as JSON.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    // No log file means dbt never ran, reported as no runs.
    if (!fs::exists(dir / "dbt.log")) return out;
    std::string text = read_file(dir / "dbt.log");
    std::size_t start = 0;
    // Splits on '\n'. Each run ends its line, so text after the last newline is not a run and is
    // dropped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
      out.push_back(text.substr(start, end - start));
    return out;
  }
  // Writes the Origin with an absolute projectDir under the temp directory. `extra` must start
  // with a newline to add further spec lines.
  std::string origin_doc(const std::string& name, const std::string& connection, const std::string& project_name,
                         const std::string& extra = "") const {
    return resource_doc("Origin", name,
                        "\n  type: DBT\n  connection: " + connection + "\n  projectDir: " +
                            project(project_name).string() + extra);
  }
};

// On a parse failure the test is marked failed and an empty list comes back, letting the test
// continue.
std::vector<kind::TarvKind> parsed(const std::string& text) {
  auto r = kind::parse_kinds(text);
  EXPECT_TRUE(r) << r.error().display();
  return r ? *r : std::vector<kind::TarvKind>{};
}

// Gives "<Kind> <name>" per resource, so both kind and order can be compared at once.
std::vector<std::string> names(const std::vector<kind::TarvKind>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(std::string(kind::kind_name(r)) + " " + kind::metadata(r).name);
  return out;
}

// A dbt connection with profile, target and profiles directory. These values reappear as arguments
// in the logged command lines.
const std::string kDbtConnection =
    resource_doc("Connection", "dbt", "\n  type: dbt\n  profile: p\n  target: dev\n  profilesDir: /pd");
// A non-dbt connection. An Origin on it gets only `--profile ""` when compiled.
const std::string kDuckConnection = resource_doc("Connection", "duck", "\n  type: duckdb\n  path: x.db");

// Compiles Origins A (project a) and B (project b) on the dbt connection.
tarv::Expected<tarv::compile::CompileOutput, tarv::compile::CompileError> compile_a_and_b(const Workspace& ws) {
  // Writes all three documents into one YAML file separated by "---", then runs a full compile
  // from the resources directory into the target directory.
  write_file(ws.resources() / "dbt.yaml", kDbtConnection + "---\n" + ws.origin_doc("A", "dbt", "a") + "---\n" +
                                              ws.origin_doc("B", "dbt", "b"));
  return tarv::compile::compile(ws.resources(), ws.target(), std::nullopt);
}

std::vector<std::string> asset_names(const tarv::compile::CompileOutput& out) {
  std::vector<std::string> names;
  for (const auto& asset : out.assets) names.push_back(asset.name);
  return names;
}

// One model "m" reading source raw.t; one generic test on each.
std::string small_manifest(const std::string& prefix = "") {
  return R"({"nodes": {
    "model.x.m": {"unique_id": "model.x.m", "resource_type": "model", "package_name": "x", "name": ")" + prefix +
         R"(m", "depends_on": {"nodes": ["source.x.raw.t"]}},
    "test.x.a": {"unique_id": "test.x.a", "resource_type": "test", "package_name": "x", "name": "not_null_m",
                 "depends_on": {"nodes": ["model.x.m"]}, "test_metadata": {"name": "not_null"}},
    "test.x.b": {"unique_id": "test.x.b", "resource_type": "test", "package_name": "x", "name": "src_t",
                 "depends_on": {"nodes": ["source.x.raw.t"]}, "test_metadata": {"name": "not_null"}}},
    "sources": {"source.x.raw.t": {"unique_id": "source.x.raw.t", "source_name": "raw", "name": "t"}}})";
}

}  // namespace

// Origins are compiled in document order, and the command lines follow the connections. On the dbt
// connection the order is profile, target, profiles directory. On the duck connection only an
// empty profile is passed. Resources come out with the user's first, then each Origin's generated
// ones. A's source gets its own tests and the skip Sync. B's empty manifest yields only its run
// Sync.
TEST(DbtOrigin, CommandLinesAndGeneratedResources) {
  Workspace ws;
  ws.manifest("a", small_manifest());
  ws.manifest("b", R"({"nodes": {}})");
  auto resources = parsed(kDbtConnection + "---\n" + kDuckConnection + "---\n" + ws.origin_doc("A", "dbt", "a") +
                          "---\n" + ws.origin_doc("B", "duck", "b"));
  auto out = dbt::generate(resources);
  ASSERT_TRUE(out) << out.error().display();
  const std::string a = ws.project("a").string(), b = ws.project("b").string();
  EXPECT_EQ(ws.runs(), (std::vector<std::string>{
                           R"(["compile", "--project-dir", ")" + a +
                               R"(", "--profile", "p", "--target", "dev", "--profiles-dir", "/pd"])",
                           R"(["compile", "--project-dir", ")" + b + R"(", "--profile", ""])",
                       }));
  EXPECT_EQ(names(*out), (std::vector<std::string>{
                             "Connection dbt", "Connection duck", "Origin A", "Origin B", "Conditions dbt-tests-A.raw.t",
                             "Asset A.raw.t", "Sync tarv-skip-sync", "Sync A-dbt-run", "Conditions dbt-tests-A.m",
                             "Asset A.m", "Sync B-dbt-run"}));
  // Generated commands: the profiles directory right after the project.
  const auto& run_a = std::get<kind::SyncResource>((*out)[7]).spec.run.args;
  // The select value stays a template here. A full compile fills it with the model name, as
  // CompileTwoOriginsWithSourceTests checks at args[3].
  EXPECT_EQ(run_a, (std::vector<std::string>{"dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir", a,
                                             "--profiles-dir", "/pd", "--profile", "p", "--target", "dev"}));
  const auto& run_b = std::get<kind::SyncResource>((*out)[10]).spec.run.args;
  EXPECT_EQ(run_b, (std::vector<std::string>{"dbt", "run", "--select", "{{ asset.modelName }}", "--project-dir", b,
                                             "--profile", ""}));
}

// With no Origin, generation returns its input unchanged and never looks for dbt. PATH is pointed
// at a missing directory, so a lookup would have failed.
TEST(DbtOrigin, WithoutOriginsDbtIsNotRun) {
  Workspace ws;
  ScopedEnv no_dbt("PATH", "/nonexistent");
  auto resources = parsed(kDbtConnection);
  auto out = dbt::generate(resources);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, resources);
  EXPECT_TRUE(ws.runs().empty());
}

TEST(DbtOrigin, Failures) {
  struct Case {
    const char* what;
    void (*setup)(const Workspace&);
    std::string expected;  // "{a}" stands for project a's directory
    std::size_t runs;
    bool whole = true;  // false: `expected` is the start of the message
  };
  const Case cases[] = {
      {"dbt fails",
       [](const Workspace& ws) {
         ws.manifest("a", R"({"nodes": {}})");
         ws.fake_settings("a", R"({"compile": {"exit": 3, "stderr": " \n Runtime Error\n  profile p not found \n\n"}})");
       },
       "origin expansion failed: dbt compile exited with exit status: 3: Runtime Error\n  profile p not found", 1},
      {"no manifest written",
       [](const Workspace& ws) { ws.fake_settings("a", R"({"compile": {"writeManifest": false}})"); },
       "failed to read assets directory: failed to read {a}/target/manifest.json: No such file or directory (os error 2)",
       1},
      {"not a manifest",
       [](const Workspace& ws) {
         ws.manifest("a", R"({"sources": {}})");
         ws.manifest("b", R"({"nodes": {}})");
       },
       "manifest.json parse error: missing field `nodes` at line 1", 2, false},
      {"second Origin fails after the first ran",
       [](const Workspace& ws) {
         ws.manifest("a", R"({"nodes": {}})");
         ws.fake_settings("b", R"({"compile": {"exit": 1, "stderr": "no"}})");
       },
       "origin expansion failed: dbt compile exited with exit status: 1: no", 2},
  };
  for (const auto& c : cases) {
    Workspace ws;
    c.setup(ws);
    auto out = dbt::generate(parsed(kDbtConnection + "---\n" + ws.origin_doc("A", "dbt", "a") + "---\n" +
                                    ws.origin_doc("B", "dbt", "b")));
    ASSERT_FALSE(out) << c.what;
    std::string expected = c.expected;
    // Only the first "{a}" is replaced, which is enough because each expected message holds at
    // most one.
    if (auto at = expected.find("{a}"); at != std::string::npos) expected.replace(at, 3, ws.project("a").string());
    const std::string got = out.error().display();
    // A prefix comparison for cases whose message ends in a position that the test does not fix.
    EXPECT_EQ(c.whole ? got : got.substr(0, expected.size()), expected) << c.what;
    EXPECT_EQ(ws.runs().size(), c.runs) << c.what;
  }

  Workspace ws;
  // An existing PATH entry with no dbt in it, so starting dbt fails with the operating system's
  // "not found" error.
  ScopedEnv no_dbt("PATH", (ws.dir / "empty").c_str());
  auto out = dbt::generate(parsed(ws.origin_doc("A", "dbt", "a")));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().display(), "origin expansion failed: failed to execute dbt: No such file or directory (os error 2)");
}

TEST(DbtOrigin, ListOriginDirs) {
  Workspace ws;
  // The projectDir values are relative and are expected back exactly as written, paired with their
  // Origin names.
  write_file(ws.resources() / "o.yaml", resource_doc("Origin", "A", "\n  type: DBT\n  connection: c\n  projectDir: a") +
                                            "---\n" +
                                            resource_doc("Origin", "B", "\n  type: DBT\n  connection: c\n  projectDir: b"));
  auto dirs = dbt::list_origin_dirs(ws.resources());
  ASSERT_TRUE(dirs) << dirs.error().display();
  EXPECT_EQ(*dirs, (std::vector<std::pair<std::string, std::string>>{{"A", "a"}, {"B", "b"}}));
  // Listing only reads resource files and never runs dbt.
  EXPECT_TRUE(ws.runs().empty());
  auto missing = dbt::list_origin_dirs(ws.dir / "nowhere");
  ASSERT_FALSE(missing);
  // A missing resources directory is reported as an Io error.
  EXPECT_EQ(missing.error().code, tarv::compile::CompileError::Code::Io);
}

TEST(DbtOrigin, Debug) {
  Workspace ws;
  fs::create_directories(ws.project("a"));
  // Without fake settings the fake's debug succeeds. The target is passed only when given, as the
  // log lines below show.
  auto ok = dbt::run_dbt_debug(ws.project("a").string(), "p", std::nullopt);
  EXPECT_EQ(ok.code, dbt::DbtDebugOutcome::Code::Succeeded);
  ws.fake_settings("a", R"({"debug": {"exit": 1, "stderr": "\n  Connection test: ERROR \n"}})");
  auto failed = dbt::run_dbt_debug(ws.project("a").string(), "p", "prod");
  EXPECT_EQ(failed.code, dbt::DbtDebugOutcome::Code::Failed);
  // The failure message is stderr with its leading and trailing whitespace and blank lines
  // removed.
  EXPECT_EQ(failed.message, "Connection test: ERROR");
  const std::string a = ws.project("a").string();
  EXPECT_EQ(ws.runs(), (std::vector<std::string>{
                           R"(["debug", "--project-dir", ")" + a + R"(", "--profile", "p"])",
                           R"(["debug", "--project-dir", ")" + a + R"(", "--profile", "p", "--target", "prod"])"}));
  ScopedEnv no_dbt("PATH", (ws.dir / "empty").c_str());
  // When dbt cannot be started, the outcome is NotStarted rather than Failed.
  EXPECT_EQ(dbt::run_dbt_debug(a, "p", std::nullopt).code, dbt::DbtDebugOutcome::Code::NotStarted);
}

// dbt debug explains a failed check on standard output: with nothing on
// standard error, the failure says what standard output says.
TEST(DbtOrigin, DebugFailureExplainedOnlyOnStandardOutput) {
  Workspace ws;
  struct Case {
    std::string settings, message;
  };
  // Blank stderr (only whitespace) counts as empty, so stdout is used. Non-blank stderr wins over
  // stdout. When both are empty the outcome is still Failed, with an empty message.
  const Case cases[] = {
      {R"({"debug": {"exit": 1, "stdout": "\n  Connection test: [ERROR]\n1 check failed \n"}})",
       "Connection test: [ERROR]\n1 check failed"},
      {R"({"debug": {"exit": 1, "stdout": "checks", "stderr": " \n "}})", "checks"},
      {R"({"debug": {"exit": 1, "stdout": "checks", "stderr": "profile missing\n"}})", "profile missing"},
      {R"({"debug": {"exit": 2, "stdout": ""}})", ""},
  };
  for (const auto& c : cases) {
    // The same workspace is reused, and each case overwrites the previous settings file.
    ws.fake_settings("a", c.settings);
    auto failed = dbt::run_dbt_debug(ws.project("a").string(), "p", std::nullopt);
    EXPECT_EQ(failed.code, dbt::DbtDebugOutcome::Code::Failed) << c.settings;
    EXPECT_EQ(failed.message, c.message) << c.settings;
  }
}

// A real project's shapes that each once refused the whole compile: a
// relationships test of a model with itself (the model twice in its
// depends_on) and three versions of one model, each with a test. Another
// project reads the second version as a source and follows it.
TEST(DbtOrigin, CompileSelfReferencingTestsAndModelVersions) {
  Workspace ws;
  std::string nodes = R"j("model.x.employees": {"unique_id": "model.x.employees", "resource_type": "model",
      "package_name": "x", "name": "employees"},
    "test.x.rel": {"unique_id": "test.x.rel", "resource_type": "test", "package_name": "x",
      "name": "relationships_employees_manager_id__id__ref_employees_",
      "depends_on": {"nodes": ["model.x.employees", "model.x.employees"]},
      "test_metadata": {"name": "relationships", "kwargs": {"to": "ref('employees')", "field": "id"}}})j";
  for (const char* v : {"1", "2", "3"}) {
    const std::string id = std::string("model.x.orders.v") + v;
    // Each version builds w.s.orders_v<N> through its alias and has one not_null test that depends
    // on it.
    nodes += ",\n\"" + id + R"(": {"unique_id": ")" + id + R"(", "resource_type": "model", "package_name": "x",
      "name": "orders", "version": )" + v + R"(, "database": "w", "schema": "s", "alias": "orders_v)" + v + R"("},
    "test.x.nn)" + v + R"(": {"unique_id": "test.x.nn)" + v + R"(", "resource_type": "test", "package_name": "x",
      "name": "not_null_orders_v)" + v + R"(_id", "depends_on": {"nodes": [")" + id + R"("]},
      "test_metadata": {"name": "not_null"}})";
  }
  ws.manifest("a", "{\"nodes\": {" + nodes + "}}");
  // B's source names W.S.orders_v2, so after case folding it matches version 2, and B.n is
  // expected to follow A.orders_v2. B's source Asset then disappears from the compiled Assets.
  ws.manifest("b", R"({"nodes": {"model.y.n": {"unique_id": "model.y.n", "resource_type": "model",
      "package_name": "y", "name": "n", "depends_on": {"nodes": ["source.y.up.orders_v2"]}}},
    "sources": {"source.y.up.orders_v2": {"unique_id": "source.y.up.orders_v2", "source_name": "up",
      "name": "orders_v2", "database": "W", "schema": "S"}}})");
  auto out = compile_a_and_b(ws);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(asset_names(*out), (std::vector<std::string>{"A.employees", "A.orders_v1", "A.orders_v2", "A.orders_v3", "B.n"}));
  EXPECT_EQ(out->graph.edges, (std::vector<tarv::compile::GraphEdge>{{"A.orders_v2", "B.n"}}));
  const auto& employees = out->assets[0];
  // The relationships test lists employees twice in depends_on, yet it yields a single condition
  // on that Asset.
  ASSERT_EQ(employees.resolved.size(), 1u);
  ASSERT_EQ(employees.resolved[0].conditions.size(), 1u);
  for (int i = 1; i <= 3; ++i) {
    const auto& version = out->assets[i];
    EXPECT_EQ(version.model_name, "orders");
    ASSERT_EQ(version.resolved.size(), 1u) << version.name;
    // Each version's conditions are named after its versioned Asset, for example
    // "dbt-tests-A.orders_v2".
    EXPECT_EQ(version.resolved[0].conditions_ref, "dbt-tests-" + version.name);
    // args[3] is the --select value. It is the plain model name "orders", not the versioned name.
    EXPECT_EQ(version.resolved[0].sync.run.args[3], "orders");
  }
}

// Two Origins with source tests both make the no-op Sync; a compile keeps
// one. Origin B reads A's model as a source, so the graph crosses projects.
TEST(DbtOrigin, CompileTwoOriginsWithSourceTests) {
  Workspace ws;
  ws.manifest("a", small_manifest());
  ws.manifest("b", R"({"nodes": {
    "model.y.n": {"unique_id": "model.y.n", "resource_type": "model", "package_name": "y", "name": "n",
                  "depends_on": {"nodes": ["source.y.up.m", "source.y.raw.t"]}}},
    "sources": {
      "source.y.up.m": {"unique_id": "source.y.up.m", "source_name": "up", "name": "m", "database": "w", "schema": "s"},
      "source.y.raw.t": {"unique_id": "source.y.raw.t", "source_name": "raw", "name": "t"}}})");
  // A's model builds w.s.m; B's source up.m reads it.
  std::string a_manifest = read_file(ws.project("a") / "manifest.json");
  // Inserts database W and schema S before the first "depends_on", which belongs to model.x.m
  // because that node comes first in small_manifest().
  a_manifest.replace(a_manifest.find(R"("depends_on")"), 0, R"("database": "W", "schema": "S", )");
  ws.manifest("a", a_manifest);
  // B tests its own raw source too.
  std::string b_manifest = read_file(ws.project("b") / "manifest.json");
  // Inserts B's test into `nodes` just before the sources. The search text must match the written
  // manifest's line break and indentation exactly.
  b_manifest.replace(b_manifest.find(R"(},
    "sources")"), 0,
                     R"(, "test.y.c": {"unique_id": "test.y.c", "resource_type": "test", "package_name": "y",
                         "name": "b_src", "depends_on": {"nodes": ["source.y.raw.t"]}, "test_metadata": {"name": "u"}})");
  ws.manifest("b", b_manifest);
  auto out = compile_a_and_b(ws);
  ASSERT_TRUE(out) << out.error().display();
  // B's source up.m reads A's model through case-insensitive matching of W.S.m and w.s.m, so it is
  // replaced by A.m and leaves no Asset of its own.
  EXPECT_EQ(asset_names(*out), (std::vector<std::string>{"A.raw.t", "A.m", "B.raw.t", "B.n"}));
  EXPECT_EQ(out->graph.edges, (std::vector<tarv::compile::GraphEdge>{{"A.m", "B.n"}, {"A.raw.t", "A.m"},
                                                                     {"B.raw.t", "B.n"}}));
  const auto& b_source = out->assets[2];
  ASSERT_EQ(b_source.resolved.size(), 1u);
  // Source Assets get the no-op Sync, which runs the command "true". Both Origins generate it, and
  // the compile keeps a single one.
  EXPECT_EQ(b_source.resolved[0].sync_ref_name, "tarv-skip-sync");
  EXPECT_EQ(b_source.resolved[0].sync.run.args, std::vector<std::string>{"true"});
  const auto& a_model = out->assets[1];
  ASSERT_EQ(a_model.resolved.size(), 1u);
  EXPECT_EQ(a_model.resolved[0].sync.run.args[3], "m");  // the model name filled in
  // The compile writes one file per Asset under target/assets, named "<asset>.yaml".
  EXPECT_TRUE(fs::exists(ws.target() / "assets" / "B.n.yaml"));
}

}  // namespace dbt_origin_test
