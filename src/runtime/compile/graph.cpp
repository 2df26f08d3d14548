/*
 * Builds the dependency graph from resolved assets and checks it for cycles. build_graph makes one
 * node per asset and one edge per listed upstream, then sorts both so the output does not depend
 * on asset order. check_cycles numbers every name it meets, counts incoming edges and removes
 * nodes that have none until the queue is empty.
 */
#include "runtime/compile/graph.hpp"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace tarv::compile {

DependencyGraph build_graph(const std::vector<ResolvedAsset>& assets) {
  DependencyGraph graph;
  graph.nodes.reserve(assets.size());
  for (const auto& asset : assets) {
    graph.nodes.push_back(GraphNode{asset.name, "Asset", asset.spec.tags});
    for (const auto& upstream : asset.spec.upstreams) graph.edges.push_back(GraphEdge{upstream, asset.name});
  }
  // stable_sort keeps two assets with the same name in their input order.
  std::stable_sort(graph.nodes.begin(), graph.nodes.end(),
                   [](const GraphNode& a, const GraphNode& b) { return a.name < b.name; });
  std::stable_sort(graph.edges.begin(), graph.edges.end(), [](const GraphEdge& a, const GraphEdge& b) {
    if (a.from != b.from) return a.from < b.from;
    return a.to < b.to;
  });
  return graph;
}

Expected<void, CompileError> check_cycles(const DependencyGraph& graph) {
  struct Entry {
    std::size_t in_degree = 0;
    std::vector<std::size_t> dependents;
  };
  // Names are numbered in order of first appearance; the graph outlives
  // the views.
  std::unordered_map<std::string_view, std::size_t> ids;
  std::vector<std::string_view> names;
  std::vector<Entry> entries;
  auto id_of = [&](std::string_view name) {
    // emplace keeps the first number a name was given. An upstream that is not itself a node still
    // gets its own entry the first time an edge names it.
    auto [it, inserted] = ids.emplace(name, names.size());
    if (inserted) {
      names.push_back(name);
      entries.emplace_back();
    }
    return it->second;
  };
  ids.reserve(graph.nodes.size());
  for (const auto& node : graph.nodes) id_of(node.name);
  for (const auto& edge : graph.edges) {
    std::size_t from = id_of(edge.from);
    std::size_t to = id_of(edge.to);
    entries[from].dependents.push_back(to);
    // A duplicated edge adds one here and one dependents entry, so it is also taken off twice.
    ++entries[to].in_degree;
  }

  std::deque<std::size_t> queue;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].in_degree == 0) queue.push_back(i);
  }
  std::size_t processed = 0;
  while (!queue.empty()) {
    std::size_t current = queue.front();
    queue.pop_front();
    ++processed;
    for (std::size_t dependent : entries[current].dependents) {
      if (--entries[dependent].in_degree == 0) queue.push_back(dependent);
    }
  }
  // Every entry reached in-degree zero, so there is no cycle. Example: edges a to b and b to a
  // leave both at one, and a is named because it was numbered first.
  if (processed == entries.size()) return {};
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].in_degree > 0) return fail(CompileError::cycle(std::string(names[i])));
  }
  return {};
}

}  // namespace tarv::compile
