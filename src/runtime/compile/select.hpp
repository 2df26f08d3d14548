// Asset selectors: an asset name or "tag:" with a tag value, optionally
// widened upstream ("+", "N+") and downstream ("+", "+N"), applied to the
// dependency graph of a compiled target directory.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/util/expected.hpp"

namespace tarv::compile::select {

struct SelectorDepth {
  enum class Kind { All, Levels };
  Kind kind = Kind::All;
  std::uint64_t levels = 0;  // Levels only

  static SelectorDepth all() { return {Kind::All, 0}; }
  static SelectorDepth of(std::uint64_t n) { return {Kind::Levels, n}; }
  bool operator==(const SelectorDepth&) const = default;
};

struct ParsedSelector {
  std::optional<SelectorDepth> upstream;
  std::string_view name;  // a part of the parsed text
  std::optional<SelectorDepth> downstream;
};

struct SelectError {
  enum class Code { NotFound, Invalid };
  Code code = Code::Invalid;
  std::string text;  // NotFound: the name or "tag:{value}"; Invalid: the message

  std::string display() const { return text; }
};

// Neighbour names per asset, in the order of the graph's edges. The views
// point into the graph the map was built from.
using Adjacency = std::unordered_map<std::string_view, std::vector<std::string_view>>;
using SelectedSet = std::unordered_set<std::string_view>;

Expected<ParsedSelector, SelectError> parse_selector(std::string_view text);

// Upstream map (downstream false): key `to`, neighbours the `from` values.
// Downstream map (downstream true): key `from`, neighbours the `to` values.
template <class Edges>
Adjacency build_adjacency(const Edges& edges, bool downstream) {
  Adjacency map;
  for (const auto& edge : edges) {
    std::string_view from = edge.from;
    std::string_view to = edge.to;
    if (downstream)
      map[from].push_back(to);
    else
      map[to].push_back(from);
  }
  return map;
}

// Breadth-first walk from `start` (not added here) up to the depth's
// limit; `selected` doubles as the visited set.
void traverse(const Adjacency& adjacency, std::string_view start, SelectedSet& selected,
              const std::optional<SelectorDepth>& depth);

namespace detail {

Expected<void, SelectError> check_selector_text(std::string_view text);

// The names chosen by one call of select_assets. Widening walks the graph
// with its names numbered (every node's name, then every edge end not
// yet numbered) and its edges as neighbour lists in both directions in
// edge order; that index is built once, on first need.
class Selection {
 public:
  bool indexed() const { return indexed_; }
  // Building the index: reserve, every node name, every edge, finish.
  void reserve(std::size_t nodes, std::size_t edges);
  void add_name(std::string_view name) { id_of(name); }
  void add_edge(std::string_view from, std::string_view to);
  void finish_index();

  // Chooses the starts, each widened as traverse() does, all of them
  // sharing one visited set. Widening needs the index.
  void select(const std::vector<std::string_view>& starts, const std::optional<SelectorDepth>& upstream,
              const std::optional<SelectorDepth>& downstream);
  // Every name chosen, once each, in ascending byte order.
  std::vector<std::string> sorted() const;

 private:
  std::uint32_t id_of(std::string_view name);
  std::optional<std::uint32_t> find(std::string_view name) const;
  void grow();
  void walk(const std::vector<std::uint32_t>& offsets, const std::vector<std::uint32_t>& targets,
            std::uint32_t start, const SelectorDepth& depth);

  bool indexed_ = false;
  std::vector<std::string_view> names_;  // by number
  // Open addressing: the high half of the name's hash over its number + 1;
  // 0 when free. Most names that are not the one looked for differ in the
  // hash, so their bytes are never read.
  std::vector<std::uint64_t> slots_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> edges_;
  // Neighbours of n: targets[offsets[n]] up to targets[offsets[n + 1]].
  std::vector<std::uint32_t> up_offsets_, up_targets_, down_offsets_, down_targets_;
  std::vector<std::uint32_t> seen_;  // the pass that last chose each number
  std::uint32_t pass_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> queue_;  // number and level
  std::vector<std::string_view> chosen_;  // with repeats
};

}  // namespace detail

// The names selected by every selector, each once, in ascending byte order;
// or the first failure met. `Graph` has `nodes` (with `name` and `tags`) and
// `edges` (with `from` and `to`).
template <class Graph>
Expected<std::vector<std::string>, SelectError> select_assets(const Graph& graph,
                                                              const std::vector<std::string>& selectors) {
  detail::Selection selection;
  for (const std::string& text : selectors) {
    if (auto checked = detail::check_selector_text(text); !checked) return fail(checked.error());
    auto parsed = parse_selector(text);
    if (!parsed) return fail(parsed.error());
    std::string_view name = parsed->name;

    std::vector<std::string_view> starts;
    if (name.size() >= 4 && name.substr(0, 4) == "tag:") {
      std::string_view tag = name.substr(4);
      if (tag.empty()) return fail(SelectError{SelectError::Code::Invalid, "tag value must not be empty"});
      for (const auto& node : graph.nodes)
        if (std::find(node.tags.begin(), node.tags.end(), tag) != node.tags.end())
          starts.push_back(node.name);
      if (starts.empty())
        return fail(SelectError{SelectError::Code::NotFound, "tag:" + std::string(tag)});
    } else {
      auto it = std::find_if(graph.nodes.begin(), graph.nodes.end(),
                             [&](const auto& node) { return node.name == name; });
      if (it == graph.nodes.end()) return fail(SelectError{SelectError::Code::NotFound, std::string(name)});
      starts.push_back(it->name);
    }

    const bool widen = parsed->upstream || parsed->downstream;
    if (widen && !selection.indexed()) {
      selection.reserve(graph.nodes.size(), graph.edges.size());
      for (const auto& node : graph.nodes) selection.add_name(node.name);
      for (const auto& edge : graph.edges) selection.add_edge(edge.from, edge.to);
      selection.finish_index();
    }
    selection.select(starts, parsed->upstream, parsed->downstream);
  }
  return selection.sorted();
}

}  // namespace tarv::compile::select
