/*
 * Checks that a ResolvedAsset written by render_compiled_asset reads back through
 * read_compiled_asset unchanged, and pins the exact text of a minimal asset. It also covers the
 * quoting of strings a reader could mistake for other types, optional spec keys, what the reader
 * tolerates and what it rejects, the file-name checks in write_compiled_asset, and the JSON text
 * of a DependencyGraph. expect_reads_back is the round-trip check the asset tests share: render,
 * read, then compare each field against where the asset holds it.
 */
#include <gtest/gtest.h>

#include "runtime/compile/compiled.hpp"
#include "support/files.hpp"

namespace compile_compiled_test {

using namespace tarv;
using namespace tarv::compile;
using kind::CommandCondition;
using kind::DesiredCondition;
using kind::SqlCondition;
using kind::SyncSpec;
using kind::SyncStep;

namespace {

ResolvedAsset asset_named(std::string name) {
  ResolvedAsset a;
  a.name = name;
  // name is copied before model_name takes the moved string; the reverse order would leave name
  // empty.
  a.model_name = std::move(name);
  return a;
}

SyncSpec sync_running(std::vector<std::string> args) {
  SyncSpec s;
  s.run.args = std::move(args);
  return s;
}

// Everything the file carries, as the reader gives it back.
void expect_reads_back(const ResolvedAsset& a) {
  std::string text = render_compiled_asset(a);
  auto back = read_compiled_asset(text);
  // On failure, prints the reader's error next to the rendered text.
  ASSERT_TRUE(back) << back.error().display() << "\n" << text;
  EXPECT_EQ(back->api_version, "tarv.dev/v1alpha1");
  EXPECT_EQ(back->metadata.name, a.name) << text;
  EXPECT_EQ(back->spec.tags, a.spec.tags) << text;
  EXPECT_EQ(back->spec.upstreams, a.spec.upstreams) << text;
  // The reader's onDrift list is compared directly with the asset's resolved entries.
  EXPECT_EQ(back->spec.on_drift, a.resolved) << text;
  EXPECT_EQ(back->spec.auto_sync, a.spec.auto_sync);
  EXPECT_EQ(back->spec.dbt_cloud_job_ids, a.dbt_cloud_job_ids);
  EXPECT_EQ(back->spec.evaluate_cache_ttl, a.spec.evaluate_cache_ttl);
  // model_name comes back as an optional, and a rendered asset always carries it.
  EXPECT_EQ(back->spec.model_name, std::optional<std::string>(a.model_name));
  EXPECT_EQ(back->connection, a.connection);
}

}  // namespace

TEST(CompiledAsset, TrickyStringsReadBackUnchanged) {
  // Strings a YAML-style reader could take as numbers, booleans, null, comments, flow collections,
  // anchors, aliases, tags, directives or document markers. Also strings with leading or trailing
  // spaces, quotes, tabs, backslashes, control and non-ASCII characters. Each must come back byte
  // for byte.
  const std::vector<std::string> tricky = {
      "12",     "-7",        "1.5",       "1e3",         "0x1F",          "true",
      "False",  "null",      "~",         "",            "yes",           "no",
      "on",     "OFF",       " lead",     "trail ",      "a: b",          "x #y",
      "#c",     "- item",    "'single'",  "\"double\"",  "it's",          "ünïcödé ✓",
      "a\tb",   "[x]",       "{y}",       "*ref",        "&anchor",       "!tag",
      "%p",     "@at",       "`tick",     "?q",          "---",           "...",
      "a\\b",   "\x01ctl"};
  // Multi-line texts with zero to three trailing newlines, a lone newline, leading indentation, a
  // leading blank line, trailing spaces, tabs, CRLF and a whitespace-only middle line.
  const std::vector<std::string> multiline = {
      "echo a\necho b\n", "echo a\necho b", "a\n\n", "a\n\n\n", "\n", "\n\n", "  indented\nline\n",
      "\nleading blank\n", "line \ntrailing blank \n", "tab\tinside\n\tstart\n", "a\r\nb\n", "x\n  \ny"};

  ResolvedAsset a = asset_named("12");
  a.spec.tags = tricky;
  a.spec.upstreams = {"true", "null", "yes"};
  ResolvedOnDriftEntry e;
  // The references are number-like and boolean-like too, so they need quoting as well.
  e.conditions_ref = "1.0";
  e.sync_ref_name = "no";
  for (size_t i = 0; i < multiline.size(); ++i) {
    SqlCondition q;
    q.name = "sql" + std::to_string(i);
    q.query = multiline[i];
    e.conditions.push_back(DesiredCondition(q));
  }
  CommandCondition c;
  c.name = "cmd";
  c.run = tricky;
  // One argument list mixes every tricky single-line string with every multi-line one.
  c.run.insert(c.run.end(), multiline.begin(), multiline.end());
  // An env key that reads as a boolean, and a value spanning two lines.
  c.env = {{"true", "1"}, {"K", "line1\nline2"}};
  e.conditions.push_back(DesiredCondition(c));
  e.sync = sync_running({"sh", "-c", "echo one\necho two\n"});
  e.sync.run.env = {{"A", "12"}};
  a.resolved.push_back(e);
  expect_reads_back(a);
}

TEST(CompiledAsset, MinimalAssetLayout) {
  ResolvedAsset a = asset_named("orders");
  // Even the minimal layout writes autoSync and modelName, while tags, onDrift and connection are
  // left out.
  EXPECT_EQ(render_compiled_asset(a),
            "apiVersion: tarv.dev/v1alpha1\n"
            "kind: Asset\n"
            "metadata:\n"
            "  name: orders\n"
            "spec:\n"
            "  autoSync: true\n"
            "  modelName: orders\n");
  auto back = read_compiled_asset(render_compiled_asset(a));
  ASSERT_TRUE(back);
  // Keys left out read back as empty lists and no connection.
  EXPECT_TRUE(back->spec.tags.empty());
  EXPECT_TRUE(back->spec.on_drift.empty());
  EXPECT_FALSE(back->connection);
}

TEST(CompiledAsset, NumberLikeNamesAreSingleQuotedAndQueriesAreLiteralBlocks) {
  ResolvedAsset a = asset_named("12");
  a.spec.tags = {"1.5"};
  ResolvedOnDriftEntry e;
  e.conditions_ref = "c";
  e.sync_ref_name = "s";
  SqlCondition q;
  q.name = "fresh";
  q.query = "select 1\nfrom t\n";
  e.conditions.push_back(DesiredCondition(q));
  e.sync = sync_running({"true"});
  a.resolved.push_back(e);
  std::string text = render_compiled_asset(a);
  // '12' is single-quoted so it stays a string, and the multi-line query is written as a literal
  // block.
  EXPECT_NE(text.find("name: '12'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("- '1.5'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("query: |\n"), std::string::npos) << text;
  // Parts of the sync the spec leaves unset are written as explicit null.
  EXPECT_NE(text.find("pre: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("post: null\n"), std::string::npos) << text;
  EXPECT_NE(text.find("conditionsRef: c\n"), std::string::npos) << text;
  expect_reads_back(a);
}

TEST(CompiledAsset, OptionalSpecKeys) {
  ResolvedAsset a = asset_named("a");
  a.model_name = "model_a";
  a.spec.auto_sync = false;
  a.spec.evaluate_cache_ttl = duration::Duration::parse("1h 30m").value();
  // Negative ids are kept.
  a.dbt_cloud_job_ids = JobIds{-3, 7};
  kind::connection::ResolvedConnection conn;
  conn.value = kind::connection::ResolvedConnection::DuckDb{"warehouse", "/tmp/x.duckdb"};
  a.connection = conn;
  expect_reads_back(a);
  std::string text = render_compiled_asset(a);
  EXPECT_NE(text.find("evaluateCacheTtl: 1h 30m\n"), std::string::npos) << text;
  // connection is written as a top-level key after the whole spec.
  EXPECT_LT(text.find("spec:"), text.find("connection:"));

  // An empty list of ids differs from having none: it is written as `[]` and reads back empty, not
  // absent.
  a.dbt_cloud_job_ids = JobIds{};
  EXPECT_NE(render_compiled_asset(a).find("dbtCloudJobIds: []\n"), std::string::npos);
  expect_reads_back(a);
}

TEST(CompiledAsset, ReaderIsLenientWhereTheFormatAllows) {
  struct Case {
    const char* text;
    bool auto_sync;
    std::optional<JobIds> ids;
  };
  // Missing or unknown kind, unknown keys at any level, flow style, and null for optional keys are
  // all accepted. Ids written as [5, -1] compare equal to JobIds{-1, 5}.
  const Case cases[] = {
      {"apiVersion: v\nmetadata: {name: a}\nspec: {}\n", true, std::nullopt},
      {"apiVersion: v\nkind: Other\nmetadata: {name: a}\nspec: {autoSync: false}\n", false, std::nullopt},
      {"apiVersion: v\nmetadata: {name: a, extra: 1}\nspec: {dbtCloudJobIds: []}\nunknown: [1]\n", true,
       JobIds{}},
      {"apiVersion: v\nmetadata: {name: a}\nspec: {dbtCloudJobIds: null, extra: {x: 1}}\nconnection: null\n",
       true, std::nullopt},
      {"apiVersion: v\nmetadata: {name: a}\nspec: {dbtCloudJobIds: [5, -1]}\n", true, JobIds{-1, 5}},
  };
  for (const auto& c : cases) {
    auto r = read_compiled_asset(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(r->spec.auto_sync, c.auto_sync) << c.text;
    EXPECT_EQ(r->spec.dbt_cloud_job_ids, c.ids) << c.text;
    EXPECT_FALSE(r->connection);
  }
}

TEST(CompiledAsset, ReaderErrors) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Each case expects exactly one message: a required key missing at the top or inside an onDrift
  // entry, a repeated key, or a sequence where a mapping belongs.
  const Case cases[] = {
      {"metadata: {name: a}\nspec: {}\n", "missing field `apiVersion`"},
      {"apiVersion: v\nspec: {}\n", "missing field `metadata`"},
      {"apiVersion: v\nmetadata: {name: a}\n", "missing field `spec`"},
      {"apiVersion: v\napiVersion: w\nmetadata: {name: a}\nspec: {}\n", "duplicate field `apiVersion`"},
      {"apiVersion: v\nmetadata: {name: a}\nspec: {onDrift: [{conditions: []}]}\n",
       "missing field `conditionsRef`"},
      {"apiVersion: v\nmetadata: {name: a}\nspec: [1]\n", "invalid type: sequence, expected struct CompiledAssetSpec"},
  };
  for (const auto& c : cases) {
    auto r = read_compiled_asset(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

TEST(CompiledAsset, NamesThatCannotBeFileNamesFail) {
  // Empty names, dot entries and anything with a path separator fail with the Parse code, while a
  // dot inside a name is fine.
  for (const char* bad : {"", ".", "..", "a/b", "../up"}) {
    auto r = check_asset_file_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, CompileError::Code::Parse);
  }
  EXPECT_TRUE(check_asset_file_name("dbt.orders"));
  test::TempDir dir;
  // Compiled files go into an assets subdirectory, which must exist first.
  ASSERT_TRUE(create_assets_dir(dir.path()));
  EXPECT_FALSE(write_compiled_asset(dir.path(), asset_named("../escape")));
  // A name that climbs out of the assets directory writes nothing above it.
  EXPECT_FALSE(std::filesystem::exists(dir / "escape.yaml"));
  ASSERT_TRUE(write_compiled_asset(dir.path(), asset_named("ok")));
  EXPECT_TRUE(std::filesystem::exists(dir / "assets" / "ok.yaml"));
}

TEST(Graph, GoldenTextAndRoundTrip) {
  DependencyGraph g;
  // Nodes are name, kind and tags; each edge runs from one node name to another.
  g.nodes = {{"a", "Asset", {}}, {"b", "Asset", {"daily", "x"}}};
  g.edges = {{"a", "b"}};
  auto text = render_graph(g);
  ASSERT_TRUE(text);
  // Two-space indent, tags omitted when empty, no trailing newline.
  EXPECT_EQ(*text,
            "{\n"
            "  \"nodes\": [\n"
            "    {\n"
            "      \"name\": \"a\",\n"
            "      \"kind\": \"Asset\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"kind\": \"Asset\",\n"
            "      \"tags\": [\n"
            "        \"daily\",\n"
            "        \"x\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"edges\": [\n"
            "    {\n"
            "      \"from\": \"a\",\n"
            "      \"to\": \"b\"\n"
            "    }\n"
            "  ]\n"
            "}");
  auto back = read_graph(*text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, g);

  auto empty = render_graph(DependencyGraph{});
  ASSERT_TRUE(empty);
  // Empty lists are written inline.
  EXPECT_EQ(*empty, "{\n  \"nodes\": [],\n  \"edges\": []\n}");
}

TEST(Graph, ReaderErrors) {
  struct Case {
    const char* text;
    const char* starts_with;
  };
  // The last case, trailing text after a valid object, has an empty prefix, so it checks only that
  // reading fails.
  const Case cases[] = {
      {R"({"nodes": []})", "missing field `edges`"},
      {R"({"nodes": [{"name": "a"}], "edges": []})", "missing field `kind`"},
      {R"({"nodes": [], "edges": [{}]})", "missing field `from`"},
      {R"({"nodes": [], "nodes": [], "edges": []})", "duplicate field `nodes`"},
      {R"("x")", "invalid type: string \"x\", expected struct DependencyGraph"},
      {R"({"nodes": [], "edges": []} x)", ""},
  };
  for (const auto& c : cases) {
    auto r = read_graph(c.text);
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 returns 0 exactly when the message starts with the expected text.
    EXPECT_EQ(r.error().rfind(c.starts_with, 0), 0u) << c.text << " -> " << r.error();
  }
}

}  // namespace compile_compiled_test
