// Asset resolution: references looked up in their order, templates filled
// into command arguments only, the connection resolved last.
#include <gtest/gtest.h>

#include "runtime/compile/resolve.hpp"

namespace compile_resolve_test {

namespace compile = tarv::compile;
namespace kind = tarv::kind;
using compile::expand_template_string;

namespace {

// Turns a brace list into TemplateValues so cases can write `with` values inline; a key such as
// "target" fills the placeholder "{{ sync.target }}".
compile::TemplateValues with(std::initializer_list<std::pair<const std::string, std::string>> values) {
  return compile::TemplateValues(values);
}

// The cases trace the pass order: asset.name first, then asset.modelName, then sync values, each
// pass seeing the text the earlier passes left. A placeholder needs exactly one space inside each
// brace pair. Unknown sync keys and an unclosed "{{" stay as written. An empty model name is
// inserted as an empty string.
TEST(CompileTemplates, ExpandTemplateString) {
  struct Case {
    std::string text;
    std::string asset;
    std::string model;
    compile::TemplateValues with;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"--target={{ sync.target }}", "a", "m", with({{"target", "prod"}}), "--target=prod"},
      {"--target={{sync.target}}", "a", "m", with({{"target", "prod"}}), "--target={{sync.target}}"},
      {"{{ sync.other }}", "a", "m", with({{"target", "prod"}}), "{{ sync.other }}"},
      {"{{ asset.name }}-{{ asset.name }}", "a", "m", {}, "a-a"},
      {"{{ asset.modelName }}", "a", "", {}, ""},
      // A value is inserted after the asset passes: its placeholder stays.
      {"{{ sync.v }}", "a", "m", with({{"v", "{{ asset.name }}"}}), "{{ asset.name }}"},
      // The asset name is inserted before the model-name pass.
      {"{{ asset.name }}", "x{{ asset.modelName }}", "m", {}, "xm"},
      {"{{ asset.name", "a", "m", {}, "{{ asset.name"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_template_string(c.text, c.asset, c.model, c.with), c.expected) << c.text;
  }
}

// Only the run arguments of a command condition are expanded: its name and its env values keep
// their placeholders. An SQL condition, template and all, comes back equal to what went in.
TEST(CompileTemplates, OnlyCommandRunIsExpanded) {
  kind::CommandCondition command{"{{ asset.name }}", {"check", "{{ asset.name }}"}, std::nullopt,
                                 {{"E", "{{ asset.name }}"}}, std::nullopt};
  // The two "orders" arguments are the asset name and the model name; no sync values are given.
  auto expanded = compile::expand_condition_templates(command, "orders", "orders", {});
  const auto* c = expanded.command();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->run, (std::vector<std::string>{"check", "orders"}));
  EXPECT_EQ(c->name, "{{ asset.name }}");
  EXPECT_EQ(c->env.at("E"), "{{ asset.name }}");

  kind::DesiredCondition sql = kind::SqlCondition{"q", "select '{{ asset.name }}' = 'x'", std::nullopt, std::nullopt};
  EXPECT_EQ(compile::expand_condition_templates(sql, "orders", "orders", {}), sql);
}

// One known asset with one upstream. The condition sets "checks" and "more" both hold a condition
// named "ok", which the duplicate-name cases rely on, while "other" has a name of its own. Sync
// "load" puts placeholders in its run arguments, its env and its post step.
struct Fixture {
  compile::AssetNames names{"a", "up"};
  kind::connection::ConnectionMap connections;
  compile::ConditionsMap conditions;
  compile::SyncMap syncs;

  Fixture() {
    conditions["checks"] = {kind::CommandCondition{"ok", {"test", "{{ asset.modelName }}"}, std::nullopt, {}, std::nullopt}};
    conditions["more"] = {kind::SqlCondition{"ok", "select true", std::nullopt, std::nullopt}};
    conditions["other"] = {kind::SqlCondition{"other", "select true", std::nullopt, std::nullopt}};
    kind::SyncSpec sync;
    sync.run.args = {"load", "{{ asset.name }}", "--to={{ sync.target }}"};
    sync.run.env = {{"T", "{{ sync.target }}"}};
    sync.post = kind::SyncStep{kind::StepType::Command, {"notify", "{{ asset.modelName }}"}, {}};
    syncs["load"] = sync;
    connections["wh"] = kind::connection::ConnectionSpec{kind::connection::ConnectionSpec::DuckDb{"/tmp/w.duckdb"}};
  }

  // Resolves the spec as asset "a" against the fixture's names, connections, conditions and syncs;
  // the spec is taken by value and moved in.
  tarv::Expected<compile::ResolvedAsset, compile::CompileError> resolve(kind::AssetSpec spec) {
    return compile::resolve_asset("a", std::move(spec), names, connections, conditions, syncs);
  }
};

// Builds an on-drift entry from a conditions reference, a sync reference and its template values;
// the merge position is always BeforeOrigin here.
kind::OnDriftEntry handler(std::string conditions, std::string sync,
                           std::unordered_map<std::string, std::string> values = {}) {
  return kind::OnDriftEntry{std::move(conditions), std::move(sync), std::move(values),
                            kind::MergePosition::BeforeOrigin};
}

TEST(CompileResolve, ResolvesHandlersAndConnection) {
  Fixture f;
  kind::AssetSpec spec;
  spec.upstreams = {"up"};
  spec.model_name = "orders_v2";
  spec.connection = "wh";
  spec.on_drift = {handler("checks", "load", {{"target", "prod"}}), handler("other", "load")};
  auto r = f.resolve(spec);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->name, "a");
  EXPECT_EQ(r->model_name, "orders_v2");
  // The resolved asset keeps the spec exactly as it was given, with its placeholders unexpanded.
  EXPECT_EQ(r->spec, spec);
  ASSERT_EQ(r->resolved.size(), 2u);
  const auto& first = r->resolved[0];
  EXPECT_EQ(first.conditions_ref, "checks");
  EXPECT_EQ(first.sync_ref_name, "load");
  // The condition's run uses the spec's model name, orders_v2, and not the asset name "a".
  EXPECT_EQ(first.conditions[0].command()->run, (std::vector<std::string>{"test", "orders_v2"}));
  EXPECT_EQ(first.sync.run.args, (std::vector<std::string>{"load", "a", "--to=prod"}));
  // Env values of the sync run are not expanded, even when a matching value is given.
  EXPECT_EQ(first.sync.run.env.at("T"), "{{ sync.target }}");
  EXPECT_FALSE(first.sync.pre);
  ASSERT_TRUE(first.sync.post);
  EXPECT_EQ(first.sync.post->args, (std::vector<std::string>{"notify", "orders_v2"}));
  // The second handler has no `with` values: the placeholder stays.
  EXPECT_EQ(r->resolved[1].sync.run.args[2], "--to={{ sync.target }}");
  ASSERT_TRUE(r->connection);
  EXPECT_EQ(r->connection->name(), "wh");
  // dbt_cloud_job_ids stays unset when the spec gives none.
  EXPECT_FALSE(r->dbt_cloud_job_ids);
}

// With no model name in the spec, the asset name "a" is used, both in the result and in templates.
// With no connection named, none is resolved.
TEST(CompileResolve, ModelNameDefaultsToTheAssetName) {
  Fixture f;
  kind::AssetSpec spec;
  spec.on_drift = {handler("checks", "load")};
  auto r = f.resolve(spec);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model_name, "a");
  EXPECT_EQ(r->resolved[0].conditions[0].command()->run[1], "a");
  EXPECT_FALSE(r->connection);
}

// Each case breaks more than one thing, so the message shows which check runs first: upstreams,
// then conditions, then the sync, then duplicate condition names across handlers, and the
// connection last. The first case has a bad upstream, bad handler references and a bad connection,
// yet it reports only the upstream. Duplicates count across handlers even when those handlers name
// different condition sets, as "checks" and "more" do.
TEST(CompileResolve, FailuresInCheckOrder) {
  struct Case {
    std::vector<std::string> upstreams;
    std::vector<kind::OnDriftEntry> on_drift;
    std::optional<std::string> connection;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{"x"}, {handler("nope", "nope")}, "nowhere", "unresolved reference: Asset 'x' not found"},
      {{"up"}, {handler("nope", "nope")}, std::nullopt, "unresolved reference: Conditions 'nope' not found"},
      {{}, {handler("checks", "nope")}, std::nullopt, "unresolved reference: Sync 'nope' not found"},
      {{}, {handler("checks", "load"), handler("checks", "load")}, "nowhere",
       "invalid spec for kind Asset: on_drift contains duplicate condition name 'ok'"},
      {{}, {handler("checks", "load"), handler("more", "load")}, std::nullopt,
       "invalid spec for kind Asset: on_drift contains duplicate condition name 'ok'"},
      {{}, {handler("checks", "load")}, "nowhere", "unresolved reference: Connection 'nowhere' not found"},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case, so no case sees maps touched by another.
    Fixture f;
    kind::AssetSpec spec;
    spec.upstreams = c.upstreams;
    spec.on_drift = c.on_drift;
    spec.connection = c.connection;
    auto r = f.resolve(spec);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error().display(), c.expected);
  }
}

}  // namespace

}  // namespace compile_resolve_test
