// The compile pipeline over small resource trees: what lands in the target
// directory, duplicates and merges, cycles, warnings, and that a failing
// compile writes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "runtime/compile/compile.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/trace/event.hpp"
#include "support/files.hpp"
#include "support/resources.hpp"

namespace compile_pipeline_test {

namespace fs = std::filesystem;
namespace compile = tarv::compile;
namespace tlog = tarv::log;
using tarv::test::conditions_doc;
using tarv::test::read_file;
using tarv::test::resource_doc;
using tarv::test::sync_doc;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// An empty body becomes " {}", an empty mapping, so the document stays well-formed.
std::string asset_doc(const std::string& name, const std::string& body) {
  return resource_doc("Asset", name, body.empty() ? " {}" : body);
}

// An asset with one handler (Conditions `conditions`, Sync "load").
std::string handled_asset(const std::string& name, const std::string& conditions = "checks",
                          const std::string& extra = "") {
  // The conditions named must be defined by the test, "checks" by default. extra is appended as
  // further spec lines, indented two spaces.
  return asset_doc(name, "\n  onDrift:\n  - conditions: " + conditions + "\n    sync: load" + extra);
}

// A Conditions set whose Freshness check has a 10m interval. That interval gives an asset using it
// an evaluation trigger, which is why fresh-only draws no warning in Warnings.
const std::string kFresh = resource_doc(
    "Conditions", "fresh", "\n  - type: Freshness\n    name: recent\n    maxAge: 1h\n    interval: 10m\n    column: at");

// One throwaway directory per compile, with resources and target side by side inside it.
struct Compiled {
  TempDir dir;
  fs::path resources() const { return dir / "resources"; }
  fs::path target() const { return dir / "target"; }
  tarv::Expected<compile::CompileOutput, compile::CompileError> run() {
    return compile::compile(resources(), target(), std::nullopt);
  }
  // Runs a compile that must fail and returns its message. A success fails the test and gives an
  // empty string.
  std::string failure() {
    auto r = run();
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().display();
  }
};

// Names in the order the compile returns assets.
std::vector<std::string> asset_names(const compile::CompileOutput& out) {
  std::vector<std::string> names;
  for (const auto& a : out.assets) names.push_back(a.name);
  return names;
}

TEST(CompilePipeline, EmptyResourcesGiveAnEmptyTarget) {
  Compiled c;
  fs::create_directories(c.resources());
  auto r = c.run();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->assets.empty());
  EXPECT_TRUE(fs::is_directory(c.target() / "assets"));
  EXPECT_TRUE(fs::is_empty(c.target() / "assets"));
  // Even with nothing to compile, the target gets an empty assets directory and a graph.json with
  // empty lists, indented two spaces and without a trailing newline.
  EXPECT_EQ(read_file(c.target() / "graph.json"), "{\n  \"nodes\": [],\n  \"edges\": []\n}");
}

TEST(CompilePipeline, WritesResolvedAssetsAndTheGraph) {
  Compiled c;
  write_file(c.resources() / "shared.yaml",
             resource_doc("Connection", "wh", "\n  type: duckdb\n  path: /tmp/w.duckdb") + "---\n" +
                 conditions_doc("checks") + "---\n" + kFresh + "---\n" +
                 sync_doc("load", "load"));
  // orders depends on raw and customers, and customers depends on raw, so raw feeds two edges.
  write_file(c.resources() / "assets" / "orders.yaml",
             handled_asset("orders", "checks", "\n  upstreams: [raw, customers]\n  tags: [daily]\n  connection: wh"));
  write_file(c.resources() / "assets" / "raw.yaml", handled_asset("raw", "fresh"));
  write_file(c.resources() / "assets" / "customers.yaml", handled_asset("customers", "fresh", "\n  upstreams: [raw]"));
  auto r = c.run();
  ASSERT_TRUE(r) << r.error().display();
  // Asset order: first appearance in the walk (customers, orders, raw).
  EXPECT_EQ(asset_names(*r), (std::vector<std::string>{"customers", "orders", "raw"}));
  // Edges run from upstream to downstream. The expected list is in ascending order of source and
  // then target, not in declaration order.
  EXPECT_EQ(r->graph.edges, (std::vector<compile::GraphEdge>{
                                {"customers", "orders"}, {"raw", "customers"}, {"raw", "orders"}}));

  auto text = read_file(c.target() / "assets" / "orders.yaml");
  auto read = compile::read_compiled_asset(text);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(read->metadata.name, "orders");
  EXPECT_EQ(read->spec.tags, (std::vector<std::string>{"daily"}));
  // In the asset's file, upstreams keep their written order: raw before customers.
  EXPECT_EQ(read->spec.upstreams, (std::vector<std::string>{"raw", "customers"}));
  ASSERT_EQ(read->spec.on_drift.size(), 1u);
  EXPECT_EQ(read->spec.on_drift[0].conditions_ref, "checks");
  EXPECT_EQ(read->spec.on_drift[0].sync.run.args, (std::vector<std::string>{"load"}));
  // No modelName was given, so the model name is the asset's own.
  EXPECT_EQ(read->spec.model_name, "orders");
  ASSERT_TRUE(read->connection);
  EXPECT_EQ(read->connection->name(), "wh");
  EXPECT_TRUE(fs::exists(c.target() / "assets" / "raw.yaml"));
  auto graph = compile::read_graph(read_file(c.target() / "graph.json"));
  ASSERT_TRUE(graph);
  EXPECT_EQ(*graph, r->graph);
  // nodes[1] is orders, the second in the compile's order, and its node carries the asset's tags.
  EXPECT_EQ(graph->nodes[1].tags, (std::vector<std::string>{"daily"}));
}

TEST(CompilePipeline, Duplicates) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> files;
    std::string expected;  // empty: compiles
  };
  // One case per way a name can repeat: twice in one file, across two files, across .yaml and
  // .yml, for Connections, and three Assets in one document stream. One name used across four
  // different kinds compiles, because names are unique per kind.
  const std::vector<Case> cases = {
      {{{"a.yaml", sync_doc("load") + "---\n" + sync_doc("load")}},
       "duplicate resource: Sync 'load' defined more than once"},
      {{{"a.yaml", sync_doc("load")}, {"b.yaml", sync_doc("load")}},
       "duplicate resource: Sync 'load' defined more than once"},
      {{{"a.yaml", conditions_doc("c")}, {"b.yml", conditions_doc("c")}},
       "duplicate resource: Conditions 'c' defined more than once"},
      {{{"a.yaml", resource_doc("Connection", "x", "\n  type: duckdb\n  path: p") + "---\n" +
                       resource_doc("Connection", "x", "\n  type: duckdb\n  path: q")}},
       "duplicate resource: Connection 'x' defined more than once"},
      {{{"a.yaml", sync_doc("x") + "---\n" + resource_doc("Connection", "x", "\n  type: duckdb\n  path: p") +
                       "---\n" + conditions_doc("x") + "---\n" + asset_doc("x", "")}},
       ""},
      {{{"a.yaml", asset_doc("a", "") + "---\n" + asset_doc("a", "") + "---\n" + asset_doc("a", "")}},
       "duplicate resource: Asset 'a' defined more than once"},
  };
  for (const auto& k : cases) {
    Compiled c;
    for (const auto& [file, text] : k.files) write_file(c.resources() / file, text);
    auto r = c.run();
    if (k.expected.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r) << k.expected;
      EXPECT_EQ(r.error().display(), k.expected);
      // A refused compile leaves no target directory at all.
      EXPECT_FALSE(fs::exists(c.target()));
    }
  }
}

TEST(CompilePipeline, SameNamedAssetsMerge) {
  Compiled c;
  std::string defs;
  for (const char* name : {"b1", "a1", "s1", "b2", "a2"}) defs += conditions_doc(name, name) + "---\n";
  write_file(c.resources() / "defs.yaml", defs + sync_doc("load"));
  // m.yaml and n.yaml both define asset m, which compiles to a single asset.
  write_file(c.resources() / "m.yaml",
             asset_doc("m", "\n  tags: [first]\n  modelName: first_model\n  autoSync: false\n  onDrift:\n"
                            "  - {conditions: a1, sync: load, mergePosition: afterOrigin}\n"
                            "  - {conditions: b1, sync: load}\n"
                            "  - {conditions: b2, sync: load, mergePosition: beforeOrigin}\n"
                            "  - {conditions: a2, sync: load, mergePosition: afterOrigin}"));
  write_file(c.resources() / "n.yaml",
             asset_doc("m", "\n  tags: [second]\n  upstreams: [ghost]\n  modelName: second_model\n  onDrift:\n"
                            "  - {conditions: s1, sync: load, mergePosition: afterOrigin}"));
  auto r = c.run();
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->assets.size(), 1u);
  const auto& m = r->assets[0];
  // m.yaml's tags, modelName and autoSync are kept, and n.yaml's upstreams are dropped, so its
  // reference to ghost is never resolved and causes no error.
  EXPECT_EQ(m.spec.tags, (std::vector<std::string>{"first"}));
  EXPECT_TRUE(m.spec.upstreams.empty());
  EXPECT_EQ(m.model_name, "first_model");
  EXPECT_FALSE(m.spec.auto_sync);
  std::vector<std::string> refs;
  for (const auto& h : m.resolved) refs.push_back(h.conditions_ref);
  // Handlers from m.yaml sit around n.yaml's s1. Those without mergePosition or with beforeOrigin
  // (b1, b2) come before it, and those with afterOrigin (a1, a2) come after it, each group in
  // written order. s1's own afterOrigin changes nothing here.
  EXPECT_EQ(refs, (std::vector<std::string>{"b1", "b2", "s1", "a1", "a2"}));
}

TEST(CompilePipeline, UnresolvedReferences) {
  // Each error names the asset that refers to the missing resource and the
  // file it is written in ("{file}" below): with an asset written twice,
  // the file whose document holds the reference.
  struct Case {
    std::string asset;
    std::string more;  // "b.yaml", when not empty
    std::string expected;
  };
  const std::vector<Case> cases = {
      {handled_asset("a", "checks", "\n  upstreams: [x]"), "",
       "unresolved reference: Asset 'x' not found (referred to by Asset 'a' in {a})"},
      {handled_asset("a", "missing"), "",
       "unresolved reference: Conditions 'missing' not found (referred to by Asset 'a' in {a})"},
      {asset_doc("a", "\n  onDrift:\n  - {conditions: checks, sync: nosync}"), "",
       "unresolved reference: Sync 'nosync' not found (referred to by Asset 'a' in {a})"},
      {handled_asset("a", "checks", "\n  connection: nowhere"), "",
       "unresolved reference: Connection 'nowhere' not found (referred to by Asset 'a' in {a})"},
      {handled_asset("a"), asset_doc("a", "\n  onDrift:\n  - {conditions: fresh, sync: nosync}"),
       "unresolved reference: Sync 'nosync' not found (referred to by Asset 'a' in {b})"},
      {handled_asset("a", "missing"), handled_asset("a", "missing"),
       "unresolved reference: Conditions 'missing' not found (referred to by Asset 'a' in {a} and in {b})"},
  };
  for (const auto& k : cases) {
    Compiled c;
    write_file(c.resources() / "defs.yaml", conditions_doc("checks") + "---\n" + sync_doc("load") + "---\n" + kFresh);
    write_file(c.resources() / "a.yaml", k.asset);
    if (!k.more.empty()) write_file(c.resources() / "b.yaml", k.more);
    std::string expected = k.expected;
    for (const auto& [mark, file] : {std::pair{"{a}", "a.yaml"}, std::pair{"{b}", "b.yaml"}}) {
      // Each mark is three characters long, "{a}" or "{b}", and is replaced by the full path of
      // that file under resources.
      for (auto at = expected.find(mark); at != std::string::npos; at = expected.find(mark))
        expected.replace(at, 3, (c.resources() / file).string());
    }
    EXPECT_EQ(c.failure(), expected);
    EXPECT_FALSE(fs::exists(c.target()));
  }
}

TEST(CompilePipeline, CyclesAreRefused) {
  {
    Compiled c;
    write_file(c.resources() / "a.yaml", asset_doc("self", "\n  upstreams: [self]"));
    // An asset listing itself as an upstream is a cycle, and the error names it.
    EXPECT_EQ(c.failure(), "dependency cycle detected involving 'self'");
    EXPECT_FALSE(fs::exists(c.target()));
  }
  {
    Compiled c;
    // a and b form a cycle, c hangs off it, and d stands apart. Which member is named is not
    // fixed, so any one of a, b or c is accepted, but never d.
    write_file(c.resources() / "a.yaml", asset_doc("a", "\n  upstreams: [b]") + "---\n" +
                                             asset_doc("b", "\n  upstreams: [a]") + "---\n" +
                                             asset_doc("c", "\n  upstreams: [a]") + "---\n" +
                                             asset_doc("d", ""));
    auto r = c.run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, compile::CompileError::Code::Cycle);
    EXPECT_NE(std::string("abc").find(r.error().name), std::string::npos) << r.error().name;
    EXPECT_EQ(r.error().name.size(), 1u);
  }
}

TEST(CompilePipeline, AcyclicShapesPass) {
  // A diamond with a repeated upstream.
  compile::DependencyGraph g;
  // A diamond from a through b and c to d, with the edge from c to d listed twice: a repeated edge
  // is not a cycle.
  g.nodes = {{"a", "Asset", {}}, {"b", "Asset", {}}, {"c", "Asset", {}}, {"d", "Asset", {}}};
  g.edges = {{"a", "b"}, {"a", "c"}, {"b", "d"}, {"c", "d"}, {"c", "d"}};
  EXPECT_TRUE(compile::check_cycles(g));
  // An edge from d to a closes the path a to b to d to a.
  g.edges.push_back({"d", "a"});
  EXPECT_FALSE(compile::check_cycles(g));
}

TEST(CompilePipeline, Warnings) {
  Compiled c;
  // Sync multi has a pre step running dbt build and a run step selecting tag:nightly. Conditions
  // cmd has a Command check with a 5m interval.
  write_file(c.resources() / "defs.yaml",
             kFresh + "---\n" + conditions_doc("sql-only") + "---\n" +
                 resource_doc("Conditions", "cmd", "\n  - type: Command\n    name: probe\n    run: ['true']\n    interval: 5m") +
                 "---\n" + sync_doc("load") + "---\n" +
                 resource_doc("Sync", "multi",
                              "\n  pre:\n    args: [dbt, build]\n    type: Command\n"
                              "  run:\n    type: Command\n    args: [dbt, run, -s, 'tag:nightly']"));
  // Among the assets only sql-only and bare should warn. fresh-only and cmd-interval get intervals
  // from their conditions, and downstream has an upstream even though its conditions alone give no
  // trigger.
  write_file(c.resources() / "assets.yaml",
             handled_asset("fresh-only", "fresh") + "---\n" + handled_asset("sql-only", "sql-only") + "---\n" +
                 handled_asset("cmd-interval", "cmd") + "---\n" +
                 handled_asset("downstream", "sql-only", "\n  upstreams: [fresh-only]") + "---\n" +
                 asset_doc("bare", ""));
  tlog::Capture capture;
  auto r = c.run();
  ASSERT_TRUE(r) << r.error().display();
  std::vector<std::string> messages;
  for (const auto& e : capture.events()) {
    // Only warnings from the compile's log target count, and each must carry exactly one field.
    if (e.level != tlog::Level::Warn || e.target != "tarv_core::runtime::compile") continue;
    messages.push_back(e.message);
    ASSERT_EQ(e.fields.size(), 1u);
  }
  // multi's pre step runs dbt build, yet only its run step's tag selector draws a warning.
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "Sync 'multi' uses tag-based selector 'tag:nightly' which may update multiple models in a single "
                "execution: this conflicts with Tarv's per-Asset reconciliation loop",
                "Asset 'sql-only' has no evaluation triggers (no interval, no upstreams): after initial evaluation "
                "in serve, its state will not change",
                "Asset 'bare' has no onDrift entries: it will always be considered Ready",
            }));
  // The field names the resource: sync for the Sync warning, asset for the asset warning.
  auto sync_warning = capture.find(tlog::Level::Warn, messages[0]);
  ASSERT_EQ(sync_warning.size(), 1u);
  EXPECT_EQ(sync_warning[0].fields[0].name, "sync");
  EXPECT_EQ(sync_warning[0].fields[0].value, "multi");
  auto bare = capture.find(tlog::Level::Warn, messages[2]);
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].fields[0].name, "asset");
  EXPECT_EQ(bare[0].fields[0].value, "bare");
}

TEST(CompilePipeline, DbtBuildInRunStepWarns) {
  Compiled c;
  // The run step's args are build, x and dbt. The dbt build warning fires even though the two
  // words are neither adjacent nor in that order.
  write_file(c.resources() / "s.yaml", resource_doc("Sync", "load", "\n  run:\n    type: Command\n    args: [build, x, dbt]"));
  tlog::Capture capture;
  ASSERT_TRUE(c.run());
  EXPECT_EQ(capture.find(tlog::Level::Warn,
                         "Sync 'load' uses `dbt build` which updates multiple models in a single execution: this "
                         "conflicts with Tarv's per-Asset reconciliation loop")
                .size(),
            1u);
}

TEST(CompilePipeline, RecompileKeepsFilesOfRemovedAssets) {
  Compiled c;
  write_file(c.resources() / "a.yaml", asset_doc("a", ""));
  write_file(c.resources() / "b.yaml", asset_doc("b", ""));
  ASSERT_TRUE(c.run());
  fs::remove(c.resources() / "b.yaml");
  auto r = c.run();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->graph.nodes.size(), 1u);
  // A recompile does not delete the files of assets that are gone; only graph.json drops them.
  EXPECT_TRUE(fs::exists(c.target() / "assets" / "b.yaml"));
  EXPECT_EQ(read_file(c.target() / "graph.json").find("\"b\""), std::string::npos);
}

TEST(CompilePipeline, RecompileRewritesOnlyChangedFiles) {
  Compiled c;
  write_file(c.resources() / "a.yaml", asset_doc("a", "\n  tags: [x]"));
  write_file(c.resources() / "b.yaml", asset_doc("b", "\n  tags: [x]"));
  ASSERT_TRUE(c.run());
  // Both files are backdated by a day, so a rewrite shows up as a changed time whatever the
  // clock's resolution.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(c.target() / "assets" / "a.yaml", old_time);
  fs::last_write_time(c.target() / "assets" / "b.yaml", old_time);
  write_file(c.resources() / "b.yaml", asset_doc("b", "\n  tags: [blue]"));
  ASSERT_TRUE(c.run());
  // a is unchanged and keeps the old time; only b, whose tags changed, is rewritten.
  EXPECT_EQ(fs::last_write_time(c.target() / "assets" / "a.yaml"), old_time);
  EXPECT_NE(fs::last_write_time(c.target() / "assets" / "b.yaml"), old_time);
  EXPECT_NE(read_file(c.target() / "assets" / "b.yaml").find("- blue\n"), std::string::npos);
}

TEST(CompilePipeline, WriteFailure) {
  Compiled c;
  write_file(c.resources() / "a.yaml", asset_doc("a", ""));
  // A plain file sits where the target should be, so making target/assets fails.
  write_file(c.target(), "a file where the target directory should be");
  auto r = c.run();
  ASSERT_FALSE(r);
  // Named as a write, with the directory it could not make.
  EXPECT_EQ(r.error().code, compile::CompileError::Code::Write);
  // rfind from position 0 checks that the message starts with the directory it could not make. The
  // reason that follows comes from the system.
  EXPECT_EQ(r.error().display().rfind("failed to create " + (c.target() / "assets").string() + ": ", 0), 0u)
      << r.error().display();
}

// Whether another open file description can take an flock on `path`
// now: false while a compile holds one on it.
bool lockable(const fs::path& path) {
  // open gives a new open file description. flock locks belong to descriptions, so this probe
  // conflicts with a lock held through any other one, even in the same process. close drops the
  // probe's own lock at once. A path that cannot be opened counts as not lockable.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return ok;
}

TEST(CompilePipeline, TheCompileLockNeverFollowsALink) {
  // A link at the lock's name, dangling or to a file outside the target,
  // is replaced by the lock file: nothing is made, opened or locked there.
  for (const bool dangling : {true, false}) {
    SCOPED_TRACE(dangling ? "dangling" : "to an existing file");
    Compiled c;
    write_file(c.resources() / "a.yaml", asset_doc("a", ""));
    const fs::path outside = c.dir / "outside" / "made.lock";
    fs::create_directories(outside.parent_path());
    if (!dangling) write_file(outside, "precious\n");
    fs::create_directories(c.target());
    // The lock's name is a link to a file outside the target: dangling on the first pass, and
    // pointing to a file with content on the second.
    fs::create_symlink(outside, c.target() / ".tarv-compile.lock");

    {
      auto held = compile::lock_target(c.target());
      ASSERT_TRUE(held) << held.error().display();
      // While the lock is held, its name is a regular file rather than the link, and that file is
      // locked.
      EXPECT_FALSE(fs::is_symlink(c.target() / ".tarv-compile.lock"));
      EXPECT_FALSE(lockable(c.target() / ".tarv-compile.lock"));
      // Nothing is made at a dangling link's destination, and an existing destination is left
      // unlocked.
      EXPECT_EQ(fs::exists(outside), !dangling);
      if (!dangling) {
        EXPECT_TRUE(lockable(outside));
      }
    }

    // Puts the link back so the full compile meets it too. Afterwards the outside file keeps its
    // text and the lock's name is a plain file.
    fs::remove(c.target() / ".tarv-compile.lock");
    fs::create_symlink(outside, c.target() / ".tarv-compile.lock");
    ASSERT_TRUE(c.run());
    EXPECT_EQ(fs::exists(outside), !dangling);
    if (!dangling) {
      EXPECT_EQ(read_file(outside), "precious\n");
    }
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.target() / ".tarv-compile.lock")));
  }
}

TEST(CompilePipeline, CompilesThatReplaceALinkAtTheLockStillExcludeEachOther) {
  // Both find the link; whichever replaces it, they lock one file.
  Compiled c;
  fs::create_directories(c.target());
  std::atomic<int> holders = 0;
  std::atomic<int> most = 0;
  // Sixty rounds, each with a fresh dangling link at the lock's name, raise the chance that both
  // threads meet the link at once.
  for (int round = 0; round < 60; ++round) {
    fs::remove(c.target() / ".tarv-compile.lock");
    fs::create_symlink(c.dir / "nowhere", c.target() / ".tarv-compile.lock");
    // The barrier releases both threads together so their calls to lock_target overlap.
    std::barrier start(2);
    auto take = [&] {
      start.arrive_and_wait();
      auto held = compile::lock_target(c.target());
      ASSERT_TRUE(held) << held.error().display();
      // holders counts the threads past lock_target, and most keeps the highest count seen.
      // holders is lowered while held is still in scope, so a count of two would mean two locks
      // held at once.
      most = std::max(most.load(), ++holders);
      // The pause widens the window in which a second holder would be counted.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      --holders;
    };
    std::thread first(take);
    std::thread second(take);
    first.join();
    second.join();
  }
  EXPECT_EQ(most, 1);
  // Neither thread made a file at the link's dangling destination.
  EXPECT_FALSE(fs::exists(c.dir / "nowhere"));
}

}  // namespace

}  // namespace compile_pipeline_test
