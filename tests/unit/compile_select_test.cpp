/*
 * Checks asset selection over a graph of named, tagged nodes and directed edges. A selector is a
 * name or a "tag:" value. It can have a leading depth and "+" for upstreams, and a trailing "+"
 * and depth for downstreams; a bare "+" means every level. parse_selector splits these marks from
 * the name, build_adjacency indexes the edges in one direction, and traverse widens a selected set
 * along them. select_assets runs all of this over a list of selectors and returns sorted distinct
 * names, or a SelectError with a code and text. A reference built from the lower-level calls is
 * compared with select_assets on generated graphs.
 */
#include "runtime/compile/select.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace compile_select_test {

namespace {

using namespace tarv::compile::select;

// Node, Edge and Graph are the plain shapes select_assets reads: names with tags, and edges from
// an upstream name to a downstream name.
struct Node {
  std::string name;
  std::vector<std::string> tags;
};
struct Edge {
  std::string from;
  std::string to;
};
struct Graph {
  std::vector<Node> nodes;
  std::vector<Edge> edges;
};

// raw -> stg -> orders -> report -> dash; orders -> audit
// u2b -> u2a -> 2 -> d2a -> d2b -> d2c -> d2d; u1 -> 1; u3 -> 3
// a -> a_child; a+ -> a+child; pa -> +a; Y -> X -> A; Z -> Y -> B (A, B tagged t)
Graph sample() {
  Graph g;
  auto node = [&](std::string name, std::vector<std::string> tags = {}) {
    g.nodes.push_back({std::move(name), std::move(tags)});
  };
  auto edge = [&](std::string from, std::string to) { g.edges.push_back({std::move(from), std::move(to)}); };
  // Names that look like selector syntax (digits, "+" inside a name or at its ends, "TAG:x",
  // "tag") let the table tell when text is a name and when it is a depth mark.
  for (const char* n : {"raw", "stg", "report", "dash", "audit", "u2b", "u2a", "2", "d2a", "d2b", "d2c",
                        "d2d", "u1", "1", "u3", "3", "a", "b", "a_child", "a+", "a+child", "pa", "+a",
                        "a+b", "12a+b", "TAG:x", "tag", "X", "Y", "Z"})
    node(n);
  node("orders", {"nightly"});
  node("A", {"t"});
  node("B", {"t", "a+b"});
  edge("raw", "stg");
  edge("stg", "orders");
  edge("orders", "report");
  edge("report", "dash");
  edge("orders", "audit");
  edge("u2b", "u2a");
  edge("u2a", "2");
  edge("2", "d2a");
  edge("d2a", "d2b");
  edge("d2b", "d2c");
  edge("d2c", "d2d");
  edge("u1", "1");
  edge("u3", "3");
  edge("a", "a_child");
  edge("a+", "a+child");
  edge("pa", "+a");
  edge("Y", "X");
  edge("X", "A");
  edge("Z", "Y");
  edge("Y", "B");
  return g;
}

using Names = std::vector<std::string>;

// One row of the table: the selectors, and either the sorted names expected or an error code with
// its text.
struct Case {
  Names selectors;
  Names selected;                                         // when no error
  std::optional<SelectError::Code> code = std::nullopt;  // the expected failure
  std::string text = {};
};

// "2+orders+1" walks two levels up (stg, raw) and one level down (report, audit), leaving dash
// out. "1+2" is one level above node "2". "a+b" and "12a+b" are whole names, because the text
// after "+" is not all digits. "2+tag:t" gives A, B, X and Y but not Z: A's walk reaches Y at its
// second level, and B's walk shares that selected set, so it does not go on past Y to Z.
TEST(InterfaceSelect, SelectorTable) {
  // Selectors are checked in list order and the first failure is returned: {"orders", "", "ghost"}
  // reports the empty selector, and {"ghost", ""} reports the missing name. Names match
  // case-sensitively. A depth too long to fit still parses and leaves only the named node.
  const auto not_found = SelectError::Code::NotFound;
  const auto invalid = SelectError::Code::Invalid;
  const std::vector<Case> cases = {
      {{"orders"}, {"orders"}},
      {{"+orders"}, {"orders", "raw", "stg"}},
      {{"orders+"}, {"audit", "dash", "orders", "report"}},
      {{"+orders+"}, {"audit", "dash", "orders", "raw", "report", "stg"}},
      {{"2+orders+1"}, {"audit", "orders", "raw", "report", "stg"}},
      {{"1+orders+1"}, {"audit", "orders", "report", "stg"}},
      {{"0+orders"}, {"orders"}},
      {{"orders+0"}, {"orders"}},
      {{"+1"}, {"1", "u1"}},
      {{"1+2"}, {"2", "u2a"}},
      {{"1+2+3"}, {"2", "d2a", "d2b", "d2c", "u2a"}},
      {{"a+b"}, {"a+b"}},
      {{"a++"}, {"a+", "a+child"}},
      {{"++a"}, {"+a", "pa"}},
      {{"12a+b"}, {"12a+b"}},
      {{"a+1"}, {"a", "a_child"}},
      {{"+3"}, {"3", "u3"}},
      {{"TAG:x"}, {"TAG:x"}},
      {{"tag"}, {"tag"}},
      {{"tag:nightly"}, {"orders"}},
      {{"2+tag:nightly+"}, {"audit", "dash", "orders", "raw", "report", "stg"}},
      {{"tag:a+b"}, {"B"}},
      {{"2+tag:t"}, {"A", "B", "X", "Y"}},
      {{"b", "a", "b"}, {"a", "b"}},
      {{"orders", "a", "orders"}, {"a", "orders"}},
      {{"99999999999999999999999+orders"}, {"orders"}},
      {{"orders+99999999999999999999999"}, {"orders"}},
      {{}, {}},
      {{"+"}, {}, invalid, "selector pattern must not be empty"},
      {{"++"}, {}, invalid, "selector pattern must not be empty"},
      {{"1+"}, {}, invalid, "selector pattern must not be empty"},
      {{"3+"}, {}, invalid, "selector pattern must not be empty"},
      {{"1++"}, {}, invalid, "selector pattern must not be empty"},
      {{""}, {}, invalid, "selector must not be empty"},
      {{"tag:"}, {}, invalid, "tag value must not be empty"},
      {{"+tag:"}, {}, invalid, "tag value must not be empty"},
      {{"tag:weekly"}, {}, not_found, "tag:weekly"},
      {{"2+ghost+"}, {}, not_found, "ghost"},
      {{"orders", "", "ghost"}, {}, invalid, "selector must not be empty"},
      {{"ghost", ""}, {}, not_found, "ghost"},
      {{"Orders"}, {}, not_found, "Orders"},
  };
  const Graph g = sample();
  for (const auto& c : cases) {
    std::string label;
    for (const auto& s : c.selectors) label += "[" + s + "]";
    auto got = select_assets(g, c.selectors);
    if (c.code) {
      ASSERT_FALSE(got) << label;
      EXPECT_EQ(got.error().code, *c.code) << label;
      EXPECT_EQ(got.error().text, c.text) << label;
    } else {
      // got.error() in the message is evaluated only if the assertion fails, that is, when got
      // does hold an error.
      ASSERT_TRUE(got) << label << ": " << got.error().text;
      EXPECT_EQ(*got, c.selected) << label;
    }
  }
}

TEST(InterfaceSelect, ParseKeepsMarksAndName) {
  // Leading digits before "+" give the upstream depth, and "+" with trailing digits gives the
  // downstream one; the "+" inside "tag:a+b" stays part of the name.
  auto p = parse_selector("2+tag:a+b+3");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->upstream, SelectorDepth::of(2));
  EXPECT_EQ(p->name, "tag:a+b");
  EXPECT_EQ(p->downstream, SelectorDepth::of(3));

  auto q = parse_selector("+x+");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->upstream, SelectorDepth::all());
  EXPECT_EQ(q->downstream, SelectorDepth::all());

  auto r = parse_selector("x");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->upstream);
  EXPECT_FALSE(r->downstream);
  // Only ASCII digits count as a depth ("١" is ARABIC-INDIC DIGIT ONE).
  auto u = parse_selector("\xd9\xa1+x");
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->upstream);
  EXPECT_EQ(u->name, "\xd9\xa1+x");
}

TEST(InterfaceSelect, AdjacencyKeepsEdgeOrder) {
  std::vector<Edge> edges = {{"a", "c"}, {"b", "c"}, {"a", "d"}};
  // With false, each edge's downstream end maps to its upstream ends; with true, each upstream end
  // maps to its downstream ends. Neighbours keep edge order, and a name with no neighbours in that
  // direction has no entry.
  auto up = build_adjacency(edges, false);
  auto down = build_adjacency(edges, true);
  EXPECT_EQ(up.at("c"), (std::vector<std::string_view>{"a", "b"}));
  EXPECT_EQ(up.count("a"), 0u);
  EXPECT_EQ(down.at("a"), (std::vector<std::string_view>{"c", "d"}));

  SelectedSet selected{"c"};
  // An unset depth walks nothing. all() adds every ancestor of c, even though c is already in the
  // set.
  traverse(up, "c", selected, std::nullopt);
  EXPECT_EQ(selected.size(), 1u);
  traverse(up, "c", selected, SelectorDepth::all());
  EXPECT_EQ(selected, (SelectedSet{"a", "b", "c"}));
}

// What selection chose before it numbered the graph: fresh neighbour maps
// for each selector, traverse() from every start with one visited set.
Names reference_selection(const Graph& g, const std::vector<std::string>& selectors) {
  std::set<std::string> result;
  for (const auto& text : selectors) {
    auto parsed = parse_selector(text);
    std::vector<std::string_view> starts;
    std::string_view name = parsed->name;
    for (const auto& n : g.nodes) {
      // For a tag, the starts are every node carrying it, in node order. For a plain name, the
      // start is only the first node with that name, and the loop stops there.
      bool tagged = name.substr(0, 4) == "tag:" &&
                    std::find(n.tags.begin(), n.tags.end(), name.substr(4)) != n.tags.end();
      if (tagged || (name.substr(0, 4) != "tag:" && n.name == name)) starts.push_back(n.name);
      if (!tagged && n.name == name) break;
    }
    // The neighbour maps are rebuilt for every selector.
    auto up = build_adjacency(g.edges, false);
    auto down = build_adjacency(g.edges, true);
    // One set serves all starts of a selector, so a node added by an earlier start's walk can stop
    // a later start's walk from going past it.
    SelectedSet selected;
    for (auto start : starts) {
      selected.insert(start);
      traverse(up, start, selected, parsed->upstream);
      traverse(down, start, selected, parsed->downstream);
    }
    result.insert(selected.begin(), selected.end());
  }
  // std::set leaves the union sorted and free of duplicates, the form select_assets returns.
  return Names(result.begin(), result.end());
}

// Generated graphs with repeated edges, edge ends that are no node, tags on
// many nodes and bounded depths, where starts block each other's walks.
TEST(InterfaceSelect, WideningMatchesTheNeighbourMaps) {
  // A fixed seed keeps the generated graphs the same on every run.
  std::mt19937 random(7);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 20; ++round) {
    Graph g;
    // Between 5 and 64 nodes.
    const int count = 5 + pick(60);
    for (int i = 0; i < count; ++i) {
      Node n{"n" + std::to_string(i), {}};
      if (pick(4) == 0) n.tags.push_back("t");
      if (pick(6) == 0) n.tags.push_back("u");
      g.nodes.push_back(n);
    }
    // The first node always carries t and the last node always carries u, so every tag selector
    // finds a start and none fails as not found.
    g.nodes.front().tags.push_back("t");
    g.nodes.back().tags.push_back("u");
    // Edges are drawn with replacement, so repeats and self-loops occur, and the count can be
    // zero.
    for (int e = pick(3 * count); e > 0; --e) {
      int from = pick(count + 3), to = pick(count + 3);  // past the nodes: a name that is no node
      g.edges.push_back({"n" + std::to_string(from), "n" + std::to_string(to)});
    }
    const std::vector<std::vector<std::string>> cases = {
        {"+n0+"}, {"tag:t"}, {"1+tag:t+1"}, {"2+tag:u+3"}, {"+tag:t"}, {"tag:u+"},
        {"0+n1+0"}, {"n2+1", "3+tag:u", "n0"}, {"tag:t+2", "+tag:u"},
    };
    for (const auto& selectors : cases) {
      auto got = select_assets(g, selectors);
      ASSERT_TRUE(got) << selectors.front();
      EXPECT_EQ(*got, reference_selection(g, selectors)) << "round " << round << ": " << selectors.front();
    }
  }
}

}  // namespace

namespace {

// Names that share long prefixes, are prefixes of one another, or hold a
// NUL or bytes above 0x7F come out in the byte order std::string gives.
TEST(InterfaceSelect, SelectedNamesInByteOrder) {
  // In byte order, "asset_" comes before "asset_099", "asset_1", "asset_10", "asset_100" and
  // "asset_9". A name followed by a NUL sorts after the same name without it. UTF-8 lead bytes
  // above 0x7F sort after "z" and 0x7F.
  const std::vector<std::vector<std::string>> sets = {
      {"asset_10", "asset_9", "asset_100", "asset_1", "asset_", "asset_099"},
      {"common_prefix_longer_than_eight_b", "common_prefix_longer_than_eight_a", "common_prefix_longer_than_eight",
       "common_prefix_longer_than_eight_a_"},
      {std::string("x\0", 2), "x", std::string("x\0\0", 3), std::string("x\0a", 3), "x\x01"},
      {"\xc3\xa9t\xc3\xa9", "ete", "\xe2\x82\xac", "z", "\x7f"},
      {"same", "same", "same_"},
      {"only"},
  };
  for (const auto& names : sets) {
    Graph g;
    // Every node carries t, so tag:t selects them all and the expected result is just the distinct
    // names, sorted.
    for (const auto& name : names) g.nodes.push_back({name, {"t"}});
    // One edge from the first name to the last lets tag:t+ walk an edge without adding a name;
    // with "only", the edge is a self-loop.
    g.edges.push_back({names.front(), names.back()});
    const std::set<std::string> expected(names.begin(), names.end());
    for (const std::vector<std::string>& selectors : {Names{"tag:t"}, Names{"tag:t+"}}) {
      auto got = select_assets(g, selectors);
      ASSERT_TRUE(got) << names.front();
      EXPECT_EQ(*got, Names(expected.begin(), expected.end())) << names.front();
    }
  }
}

}  // namespace

}  // namespace compile_select_test
