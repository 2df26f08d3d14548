/*
 * Checks how compiled assets are grouped into controller inputs. The dependency graph's edges
 * become upstream and downstream maps, and its asset-kind nodes are split into connected
 * components. Each readable asset's compiled YAML becomes an entry carrying its smallest check
 * interval and flags. Each non-empty component becomes one input, and the input count is checked
 * against maxControllers. The loader runs this whole path from a target directory written by test
 * helpers, adding selection and the evaluate cache directory. The helpers at the top build graph
 * nodes and compiled asset text from SQL and Command drift conditions.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/config/config.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/serve/components.hpp"
#include "runtime/serve/controller_inputs.hpp"
#include "support/compiled_target.hpp"
#include "support/conditions.hpp"
#include "support/files.hpp"

namespace serve_components_test {

namespace sv = tarv::serve;
namespace cp = tarv::compile;
namespace kd = tarv::kind;
using Names = std::vector<std::string>;
using Components = std::vector<Names>;

namespace {

// The kind defaults to "Asset", the only kind the grouping counts as a member.
cp::GraphNode node(std::string name, std::string kind = "Asset") { return {std::move(name), std::move(kind), {}}; }

cp::DependencyGraph graph(std::vector<cp::GraphNode> nodes, std::vector<cp::GraphEdge> edges) {
  return {std::move(nodes), std::move(edges)};
}

// value() throws on text that does not parse, so a bad literal aborts the test.
tarv::duration::Duration dur(const char* text) { return tarv::duration::Duration::parse(text).value(); }

// The interval is set only when given; with nullopt the condition has none and cannot affect the
// asset's smallest interval.
kd::DesiredCondition sql_every(const char* name, std::optional<const char*> interval) {
  kd::SqlCondition c;
  c.name = name;
  c.query = "select true";
  if (interval) c.interval = dur(*interval);
  return c;
}

kd::DesiredCondition command_every(const char* name, std::optional<const char*> interval) {
  kd::CommandCondition c;
  c.name = name;
  c.run = {"true"};
  if (interval) c.interval = dur(*interval);
  return c;
}

// The compiled text of an asset with one drift handler per condition list.
std::string compiled(const std::string& name, std::vector<std::vector<kd::DesiredCondition>> handlers,
                     bool auto_sync = true) {
  // Each inner list becomes one drift handler. auto_sync is set before rendering, so the flag
  // reaches the compiled text.
  std::vector<cp::ResolvedOnDriftEntry> entries;
  for (auto& h : handlers) entries.push_back(tarv::test::drift_handler(std::move(h)));
  auto asset = tarv::test::compiled_asset(name, std::move(entries));
  asset.spec.auto_sync = auto_sync;
  return cp::render_compiled_asset(asset);
}

// A single Command condition with no interval, which is enough for a readable asset.
std::string plain(const std::string& name) { return compiled(name, {{command_every("c", std::nullopt)}}); }

Names names_of(const sv::ControllerInput& input) {
  Names out;
  for (const auto& a : input.assets) out.push_back(a.name);
  return out;
}

// ---- edge maps ----

TEST(ServeComponents, EdgeMapsKeepEdgeOrderAndRepeats) {
  // Edges are kept as listed, so the repeated a→b puts b twice in a's downstream list and a twice
  // in b's upstream list.
  auto maps = sv::build_edge_maps({{"a", "b"}, {"a", "c"}, {"b", "c"}, {"a", "b"}});
  EXPECT_EQ(maps.downstream.at("a"), (Names{"b", "c", "b"}));
  EXPECT_EQ(maps.downstream.at("b"), (Names{"c"}));
  EXPECT_EQ(maps.downstream.count("c"), 0u);  // absent, not empty
  EXPECT_EQ(maps.upstream.at("c"), (Names{"a", "b"}));
  EXPECT_EQ(maps.upstream.at("b"), (Names{"a", "a"}));
  EXPECT_EQ(maps.upstream.count("a"), 0u);
  // No edges gives empty maps rather than an error.
  EXPECT_TRUE(sv::build_edge_maps({}).downstream.empty());
}

// ---- components ----

struct ComponentCase {
  const char* label;
  cp::DependencyGraph graph;
  Components expected;
};

// Within a component, members are sorted in byte order. A node of another kind links its
// neighbours but is left out, and an edge to an unlisted name links nothing. Kind is compared
// case-sensitively, so "asset" is not a member. A name listed twice yields two components, and
// only the last listing takes edges.
TEST(ServeComponents, GroupsAssetsAndOrdersComponentsByTheirFirstListedMember) {
  const ComponentCase cases[] = {
      {"empty graph", graph({}, {}), {}},
      {"lone assets", graph({node("b"), node("a")}, {}), {{"a"}, {"b"}}},
      {"ordered by first listed member, then members sorted",
       graph({node("c"), node("a"), node("b")}, {{"c", "a"}}),
       {{"b"}, {"a", "c"}}},
      {"chain and a separate pair", graph({node("a"), node("b"), node("c"), node("x"), node("y")},
                                          {{"a", "b"}, {"b", "c"}, {"y", "x"}}),
       {{"a", "b", "c"}, {"x", "y"}}},
      {"a non-asset node links its neighbours but is no member",
       graph({node("a"), node("hub", "Source"), node("z")}, {{"a", "hub"}, {"hub", "z"}}),
       {{"a", "z"}}},
      {"an edge to an unlisted node is ignored", graph({node("a"), node("b")}, {{"a", "ghost"}, {"ghost", "b"}}),
       {{"a"}, {"b"}}},
      {"kind compared exactly", graph({node("a", "asset"), node("b")}, {{"a", "b"}}), {{"b"}}},
      {"a name listed twice: edges attach to its last listing",
       graph({node("d"), node("a"), node("d"), node("e")}, {{"d", "e"}}),
       {{"a"}, {"d"}, {"d", "e"}}},
      {"byte order: upper case before lower, prefix first",
       graph({node("ab"), node("B"), node("a")}, {}),
       {{"B"}, {"a"}, {"ab"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(sv::connected_components(c.graph), c.expected) << c.label;
}

// ---- asset entries ----

struct EntryCase {
  // The expected interval is the smallest among the conditions that set one, or nullopt when none
  // does.
  const char* label;
  std::string text;
  std::optional<tarv::duration::Length> interval;
  bool auto_sync;
  bool has_on_drift;
};

// With SQL at 10m beside the freshness condition the result is 600 s. 90s against 1m 0.5s gives
// {60, 500000000}, so the second field counts nanoseconds. has_on_drift is false only with no
// handlers.
TEST(ServeComponents, AssetEntryTakesTheSmallestIntervalAndTheFlags) {
  using L = tarv::duration::Length;
  const EntryCase cases[] = {
      {"no drift handlers", compiled("a", {}), std::nullopt, true, false},
      {"SQL and Command without interval", compiled("a", {{sql_every("s", {}), command_every("c", {})}}),
       std::nullopt, true, true},
      {"freshness 1h and SQL 10m", compiled("a", {{tarv::test::freshness("f", "1d"), sql_every("s", "10m")}}),
       L{600, 0}, true, true},
      {"smallest across handlers", compiled("a", {{command_every("c", "90s")}, {sql_every("s", "1m 0.5s")}}),
       L{60, 500000000}, true, true},
      {"auto sync off", compiled("a", {{command_every("c", "5m")}}, false), L{300, 0}, false, true},
  };
  for (const auto& c : cases) {
    // The name is passed separately from the text, and the entry must keep the text byte for byte.
    auto entry = sv::make_asset_entry("a", c.text);
    ASSERT_TRUE(entry) << c.label;
    EXPECT_EQ(entry->name, "a");
    EXPECT_EQ(entry->compiled_yaml, c.text) << c.label;
    EXPECT_EQ(entry->interval, c.interval) << c.label;
    EXPECT_EQ(entry->auto_sync, c.auto_sync) << c.label;
    EXPECT_EQ(entry->has_on_drift, c.has_on_drift) << c.label;
  }
}

// ---- controller inputs ----

TEST(ServeComponents, AssetsLinkedThroughAnUnselectedOneShareAnInput) {
  // a -> hidden -> b, and c alone; "hidden" is not selected.
  auto g = graph({node("a"), node("b"), node("c"), node("hidden")}, {{"a", "hidden"}, {"hidden", "b"}, {"x", "c"}});
  // hidden has no text, so it is unselected: it still joins a and b into one component, but it is
  // not among the input's assets.
  std::unordered_map<std::string, std::string> texts{{"a", plain("a")}, {"b", plain("b")}, {"c", plain("c")}};
  auto inputs = sv::build_controller_inputs(g, texts);
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(names_of(inputs[0]), (Names{"a", "b"}));
  // An input's edges include every edge touching its component, so both edges through hidden are
  // kept.
  EXPECT_EQ(inputs[0].edges, (std::vector<cp::GraphEdge>{{"a", "hidden"}, {"hidden", "b"}}));
  // The cache directory stays empty here; only load_controller_inputs sets it.
  EXPECT_FALSE(inputs[0].evaluate_cache_dir);
  EXPECT_EQ(names_of(inputs[1]), (Names{"c"}));
  // The edge from an unlisted node is still copied to the component of its listed end.
  EXPECT_EQ(inputs[1].edges, (std::vector<cp::GraphEdge>{{"x", "c"}}));
}

// a's text does not parse and c's is a sequence, so both are warned about in that order and
// dropped. d has no text and is dropped without a warning. The a-b component keeps only b but
// keeps the a→b edge. The components left with no members, c's and d's, produce no input.
TEST(ServeComponents, UnreadableOrUnselectedAssetsAreLeftOutAndEmptyComponentsGetNoInput) {
  auto g = graph({node("a"), node("b"), node("c"), node("d")}, {{"a", "b"}});
  std::unordered_map<std::string, std::string> texts{{"a", "spec: [unclosed"}, {"b", plain("b")}, {"c", "- x\n"}};
  tarv::log::Capture capture;
  auto inputs = sv::build_controller_inputs(g, texts);
  ASSERT_EQ(inputs.size(), 1u);  // c unreadable, d not selected
  EXPECT_EQ(names_of(inputs[0]), (Names{"b"}));
  EXPECT_EQ(inputs[0].edges, (std::vector<cp::GraphEdge>{{"a", "b"}}));
  auto warnings = capture.find(tarv::log::Level::Warn, "skipping asset");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, sv::kComponentsTarget);
  EXPECT_EQ(warnings[0].fields[0].name, "asset");
  EXPECT_EQ(warnings[0].fields[0].value, "a");
  EXPECT_EQ(warnings[0].fields[1].name, "error");
  // The error field must hold the reason, though its wording is not pinned.
  EXPECT_FALSE(warnings[0].fields[1].value.empty());
  EXPECT_EQ(warnings[1].fields[0].value, "c");
}

struct CountCase {
  std::size_t inputs;
  std::optional<std::size_t> max;
  bool ok;
};

TEST(ServeComponents, MaxControllersRefusesOnlyMoreInputsThanAllowed) {
  // A missing max means no limit, a max of 0 allows only zero inputs, and only counts above the
  // max fail.
  const CountCase cases[] = {{3, std::nullopt, true}, {3, 3, true}, {4, 3, false}, {0, 0, true}, {1, 0, false}};
  for (const auto& c : cases) {
    auto r = sv::check_controller_count(c.inputs, c.max);
    EXPECT_EQ(bool(r), c.ok) << c.inputs;
  }
  auto r = sv::check_controller_count(4, 3);
  ASSERT_FALSE(r);
  // The refusal reads as a parse error naming both counts.
  EXPECT_EQ(r.error().display(),
            "parse error: dependency graph has 4 connected components, but maxControllers is set to 3. Reduce the "
            "number of independent asset groups or increase maxControllers in tarv.yaml.");
}

// ---- loading from a target directory ----

struct LoadFixture {
  // target is initialised from dir, so dir must stay declared before it.
  tarv::test::TempDir dir;
  std::filesystem::path target = dir / "target";
  tarv::config::TarvConfig config;

  // Three assets are written, each with one SQL condition every 5m and a sync command, along with
  // a graph. A failed graph write throws so that no test runs against a partial target.
  LoadFixture() {
    config.tarv_dir = dir / "state";
    std::vector<cp::ResolvedAsset> assets;
    for (const char* n : {"a", "b", "c"})
      assets.push_back(tarv::test::resolved_asset(n, {sql_every("s", "5m")}, tarv::test::sync_spec({"true"})));
    tarv::test::write_target(target, assets);
    // The graph links a and b; c stands alone.
    cp::DependencyGraph g{{node("a"), node("b"), node("c")}, {{"a", "b"}}};
    if (!cp::write_graph(target, g)) throw std::runtime_error("graph");
  }
};

TEST(ServeComponents, LoadBuildsInputsWithTheCacheDirectory) {
  LoadFixture f;
  // An empty selector takes every asset. With no cache directory given, each input uses the state
  // directory's cache/evaluate.
  auto inputs = sv::load_controller_inputs(f.target, {}, f.config, std::nullopt);
  ASSERT_TRUE(inputs) << inputs.error().display();
  ASSERT_EQ(inputs->size(), 2u);
  EXPECT_EQ(names_of((*inputs)[0]), (Names{"a", "b"}));
  // The 5m SQL interval becomes 300 s, and compiled_yaml matches the file on disk.
  EXPECT_EQ((*inputs)[0].assets[0].interval, (tarv::duration::Length{300, 0}));
  EXPECT_EQ((*inputs)[0].assets[0].compiled_yaml, tarv::test::read_file(f.target / "assets" / "a.yaml"));
  for (const auto& input : *inputs) EXPECT_EQ(input.evaluate_cache_dir, f.dir / "state" / "cache" / "evaluate");

  // Selecting c leaves one input, and a given cache path is used as written.
  auto given = sv::load_controller_inputs(f.target, {"c"}, f.config, std::string("my/cache"));
  ASSERT_TRUE(given) << given.error().display();
  ASSERT_EQ(given->size(), 1u);
  EXPECT_EQ(names_of((*given)[0]), (Names{"c"}));
  EXPECT_EQ((*given)[0].evaluate_cache_dir, std::filesystem::path("my/cache"));
}

TEST(ServeComponents, LoadChecksMaxControllersAgainstTheInputsProduced) {
  LoadFixture f;
  f.config.max_controllers = 1;
  // The whole target has 2 components against a maximum of 1, so loading fails with the Parse
  // code.
  auto refused = sv::load_controller_inputs(f.target, {}, f.config, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, sv::ServeError::Code::Parse);
  EXPECT_NE(refused.error().text.find("has 2 connected components, but maxControllers is set to 1."),
            std::string::npos);
  // Only the selected component counts.
  EXPECT_TRUE(sv::load_controller_inputs(f.target, {"a+"}, f.config, std::nullopt));
}

// An unknown selector and a missing graph.json both fail with the Compile code, unlike the count
// check.
TEST(ServeComponents, LoadFailuresAreCompileErrors) {
  LoadFixture f;
  auto bad_selector = sv::load_controller_inputs(f.target, {"nope"}, f.config, std::nullopt);
  ASSERT_FALSE(bad_selector);
  EXPECT_EQ(bad_selector.error().code, sv::ServeError::Code::Compile);
  std::filesystem::remove(f.target / "graph.json");
  auto no_graph = sv::load_controller_inputs(f.target, {}, f.config, std::nullopt);
  ASSERT_FALSE(no_graph);
  EXPECT_EQ(no_graph.error().code, sv::ServeError::Code::Compile);
}

// With no assets there are no components, so even maxControllers 0 is met.
TEST(ServeComponents, AnEmptyTargetGivesNoInputsWhateverMaxControllers) {
  tarv::test::TempDir dir;
  tarv::test::write_target(dir / "t", {});
  tarv::config::TarvConfig config;
  config.max_controllers = 0;
  auto inputs = sv::load_controller_inputs(dir / "t", {}, config, std::nullopt);
  ASSERT_TRUE(inputs) << inputs.error().display();
  EXPECT_TRUE(inputs->empty());
}

}  // namespace

}  // namespace serve_components_test
