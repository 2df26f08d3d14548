/*
 * Tests reading a compiled target back. resolve_compiled_asset_names lists names in one of two
 * ways: from the ".yaml" files in the target's assets directory when no selectors are given, or by
 * evaluating selectors against the target's graph.json. load_compiled_assets pairs each of those
 * names with its file's text, and load_graph parses graph.json alone. Target builds a directory
 * holding kGraph and an empty assets directory, and each test adds files or breaks one. The cases
 * pin down name filtering and order, which file is read first, error messages naming paths,
 * refusal of graph names that are not file names, and agreement between selection and load_graph.
 */
#include "runtime/compile/load.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/compile/select.hpp"
#include "support/files.hpp"

namespace compile_load_test {

namespace {

using tarv::compile::CompileError;
using tarv::compile::load_compiled_assets;
using tarv::compile::load_graph;
using tarv::compile::resolve_compiled_asset_names;
using Names = std::vector<std::string>;

// Three assets, a (tagged t), b and gone, with an edge from a to b, so "tag:t+" selects a and b.
// gone is in the graph, but no test gives it a file.
const char* kGraph =
    R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["t"]}, {"name": "b", "kind": "Asset"},)"
    R"( {"name": "gone", "kind": "Asset"}], "edges": [{"from": "a", "to": "b"}]})";

struct Target {
  tarv::test::TempDir dir;
  Target() {
    std::filesystem::create_directories(dir.path() / "assets");
    tarv::test::write_file(dir.path() / "graph.json", kGraph);
  }
  // Writes one file under assets, with a small YAML body unless a test needs a particular text.
  void asset(const std::string& file, const std::string& text = "x: 1\n") {
    tarv::test::write_file(dir.path() / "assets" / file, text);
  }
};

// Only names ending in lowercase ".yaml" count: c.yml, d.YAML and notes.txt are left out, and so
// is ".yaml" with nothing before it, while ".hidden.yaml" gives ".hidden". Byte order puts '.' and
// 'Z' before lowercase letters.
TEST(CompileLoad, NamesWithoutSelectorsComeFromYamlFilesInByteOrder) {
  Target t;
  for (const char* f : {"b.yaml", "a.yaml", "c.yml", "d.YAML", "notes.txt", ".yaml", ".hidden.yaml", "Zeta.yaml",
                        "x.y.yaml", "x_y.yaml", "old.yaml"})
    t.asset(f);
  // A directory named like an asset file is still listed, as "e".
  std::filesystem::create_directory(t.dir.path() / "assets" / "e.yaml");
  auto names = resolve_compiled_asset_names(t.dir.path(), {});
  ASSERT_TRUE(names) << names.error().display();
  // old.yaml is listed although the graph has no old, because without selectors names come from
  // the files alone.
  EXPECT_EQ(*names, (Names{".hidden", "Zeta", "a", "b", "e", "old", "x.y", "x_y"}));

  // Loading fails with Io because "e" names a directory, which cannot be read as a file.
  auto loaded = load_compiled_assets(t.dir.path(), {});
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, CompileError::Code::Io);
}

TEST(CompileLoad, SelectorsReachOnlyTheGraph) {
  Target t;
  t.asset("a.yaml", "A\n");
  t.asset("b.yaml", "B\n");
  t.asset("old.yaml");
  // tag:t+ reaches a and b through the graph, and each comes back with its file's exact text.
  auto loaded = load_compiled_assets(t.dir.path(), {"tag:t+"});
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(*loaded, (std::vector<std::pair<std::string, std::string>>{{"a", "A\n"}, {"b", "B\n"}}));

  // old has a file but no node, so a selector naming it fails; the reason is nested inside the
  // message as shown.
  auto old = resolve_compiled_asset_names(t.dir.path(), {"old"});
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().display(), "unresolved reference: asset 'asset 'old' not found in graph' not found");
  auto empty = resolve_compiled_asset_names(t.dir.path(), {""});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(),
            "unresolved reference: asset 'invalid selector: selector must not be empty' not found");

  // gone resolves through the graph, but its file is absent, so the load fails with the full path.
  auto gone = load_compiled_assets(t.dir.path(), {"gone"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().display(), "failed to read assets directory: " + (t.dir / "assets" / "gone.yaml").string() +
                                        ": No such file or directory (os error 2)");
}

TEST(CompileLoad, GraphFileIsReadFirst) {
  Target t;
  t.asset("a.yaml");
  tarv::test::write_file(t.dir.path() / "graph.json", "{damaged");
  // Without selectors a damaged graph.json still gives names from the files. A selector needs the
  // graph and fails with the Manifest code.
  auto names = resolve_compiled_asset_names(t.dir.path(), {});
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, Names{"a"});
  auto with = resolve_compiled_asset_names(t.dir.path(), {"a"});
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error().code, CompileError::Code::Manifest);
  EXPECT_FALSE(load_graph(t.dir.path()));

  // Text that is not UTF-8 fails even without selectors: graph.json is read before the directory
  // is listed, and only its parsing is skipped.
  tarv::test::write_file(t.dir.path() / "graph.json", "\xff");
  EXPECT_EQ(resolve_compiled_asset_names(t.dir.path(), {}).error().display(),
            "failed to read assets directory: " + (t.dir / "graph.json").string() +
                ": stream did not contain valid UTF-8");
  std::filesystem::remove(t.dir.path() / "graph.json");
  // With no graph.json at all, loading fails with Io.
  EXPECT_EQ(load_compiled_assets(t.dir.path(), {}).error().code, CompileError::Code::Io);

  Target empty;
  auto none = resolve_compiled_asset_names(empty.dir.path(), {});
  ASSERT_TRUE(none);
  // An empty assets directory gives an empty list, while a missing assets directory is an Io
  // error.
  EXPECT_TRUE(none->empty());
  std::filesystem::remove(empty.dir.path() / "assets");
  EXPECT_EQ(resolve_compiled_asset_names(empty.dir.path(), {}).error().code, CompileError::Code::Io);
}

// Every read failure names what could not be read, behind the fixed
// words: a target never compiled, one without "assets", a selected asset
// whose file is gone, a graph that is not text or not a file.
TEST(CompileLoad, ReadFailuresNameThePath) {
  Target t;
  const auto graph = t.dir / "graph.json";
  const std::string missing = ": No such file or directory (os error 2)";
  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::filesystem::path target;
    std::vector<std::string> selectors;
    std::filesystem::path named;
    std::string error;
  };
  // The cases run in order on one Target, and each prepare changes it for good. Once the second
  // case removes assets, the third case's b.yaml is gone with it, and the fourth and fifth cases
  // break graph.json in turn. The first case names graph.json, which is read before assets.
  const Case cases[] = {
      {"never compiled", [] {}, t.dir / "never", {}, t.dir / "never" / "graph.json", missing},
      {"no assets directory", [&] { std::filesystem::remove(t.dir / "assets"); }, t.dir.path(), {}, t.dir / "assets",
       missing},
      {"selected file gone", [] {}, t.dir.path(), {"b"}, t.dir / "assets" / "b.yaml", missing},
      {"graph not UTF-8, selected", [&] { tarv::test::write_file(graph, "\xff"); }, t.dir.path(), {"a"}, graph,
       ": stream did not contain valid UTF-8"},
      {"graph a directory",
       [&] {
         std::filesystem::remove(graph);
         std::filesystem::create_directory(graph);
       },
       t.dir.path(), {}, graph, ": Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    c.prepare();
    auto loaded = load_compiled_assets(c.target, c.selectors);
    ASSERT_FALSE(loaded) << c.what;
    EXPECT_EQ(loaded.error().display(), "failed to read assets directory: " + c.named.string() + c.error) << c.what;
  }
  // load_graph reports the same path and reason as the loads above.
  EXPECT_EQ(load_graph(t.dir.path()).error().display(),
            "failed to read assets directory: " + graph.string() + ": Is a directory (os error 21)");
}

}  // namespace

// "graph.json" can be edited by hand: a name that is not a plain file name
// never becomes a path, so nothing outside "assets" is read.
TEST(CompileLoad, GraphNamesThatAreNotFileNamesAreRefused) {
  // Each name would step out of assets or into a subdirectory. outside.yaml and sub/a.yaml exist,
  // so a read through such a name would find a file; the load must fail and name the refused name
  // instead.
  for (const std::string name : {"../outside", "../../evil", "sub/a", "..", "."}) {
    Target t;
    tarv::test::write_file(t.dir.path() / "outside.yaml", "OUTSIDE\n");
    tarv::test::write_file(t.dir.path() / "assets" / "sub" / "a.yaml", "NESTED\n");
    tarv::test::write_file(t.dir.path() / "graph.json",
                           R"({"nodes": [{"name": ")" + name + R"(", "kind": "Asset", "tags": ["t"]}], "edges": []})");
    auto loaded = load_compiled_assets(t.dir.path(), {"tag:t"});
    ASSERT_FALSE(loaded) << name;
    EXPECT_EQ(loaded.error().display(), "failed to read assets directory: invalid filename: " + name) << name;
  }
}

namespace {

// Selection reads "graph.json" in place rather than into the graph's
// records: it must accept and refuse exactly what load_graph() does, with
// the same message, whichever JSON reader ends up reading the text.
TEST(CompileLoad, SelectionReadsTheGraphAsLoadGraphDoes) {
  struct Case {
    std::string graph;
    bool valid;
  };
  // Valid forms include array nodes and edges, a top-level [nodes, edges] array, a repeated key
  // inside an unknown field, any key order, escapes, null tags, a kind other than Asset, and a
  // leading byte order mark. Invalid ones break the shape or a type, repeat a known key, add
  // trailing text, or hold a bad UTF-8 byte. The last case is a valid graph in which tag:t matches
  // nothing, so selection fails while load_graph succeeds.
  const std::vector<Case> cases = {
      {kGraph, true},
      {R"({"nodes": [["a", "Asset", ["t"]], ["b", "Asset", null]], "edges": [["a", "b"]]})", true},
      {R"(["nodes", "edges"])", false},
      {R"([[{"name": "a", "kind": "Asset", "tags": ["t"]}], []])", true},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["t"], "x": {"k": 1, "k": [-0, 1.5e3]}}], "edges": []})",
       true},
      {R"({"edges": [], "nodes": [{"tags": ["t"], "kind": "Asset", "name": "t\u00e9\"\ud83d\ude00"}]})", true},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": null}, {"name": "b", "kind": "A", "tags": ["t"]}],)"
       R"( "edges": [{"from": "a", "to": "b"}]})",
       true},
      {"\xef\xbb\xbf" + std::string(kGraph), true},
      {R"({"nodes": [{"name": "a", "tags": ["t"]}], "edges": []})", false},
      {R"({"nodes": [{"name": "a", "kind": 1, "tags": ["t"]}], "edges": []})", false},
      {R"({"nodes": [{"name": "a", "name": "b", "kind": "Asset", "tags": ["t"]}], "edges": []})", false},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["t", 2]}], "edges": []})", false},
      {R"({"nodes": [["a", "Asset"]], "edges": []})", false},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["t"]}], "edges": [{"from": "a"}]})", false},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["t"]}], "edges": [], "edges": []})", false},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["t"]}], "edges": []} x)", false},
      {"{\"nodes\": [{\"name\": \"\xff\", \"kind\": \"Asset\", \"tags\": [\"t\"]}], \"edges\": []}", false},
      {R"({"nodes": [{"name": "a", "kind": "Asset", "tags": ["u"]}], "edges": []})", false},
  };
  for (const auto& c : cases) {
    Target t;
    tarv::test::write_file(t.dir.path() / "graph.json", c.graph);
    auto graph = load_graph(t.dir.path());
    auto names = resolve_compiled_asset_names(t.dir.path(), {"tag:t+"});
    ASSERT_EQ(static_cast<bool>(names), c.valid) << c.graph;
    // When load_graph refuses the text, resolution must fail with the very same message.
    if (!graph) {
      ASSERT_FALSE(names) << c.graph;
      EXPECT_EQ(names.error().display(), graph.error().display()) << c.graph;
      continue;
    }
    // Otherwise resolution must agree with select_assets on the loaded graph, both in whether it
    // succeeds and in the names returned.
    auto expected = tarv::compile::select::select_assets(*graph, {"tag:t+"});
    ASSERT_EQ(static_cast<bool>(names), static_cast<bool>(expected)) << c.graph;
    if (names) {
      EXPECT_EQ(*names, *expected) << c.graph;
    }
  }
}

}  // namespace

}  // namespace compile_load_test
