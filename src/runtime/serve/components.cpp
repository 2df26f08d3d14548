/*
 * Builds the per-node upstream and downstream name lists from the edges, and splits the graph's
 * nodes into connected components. Node names map to indices once, each edge joins the roots of
 * its two ends in a union-find forest, and a second pass files each Asset node under its root's
 * component, in the order the components are first met. The lists are then ordered and their
 * members sorted.
 */
#include "runtime/serve/components.hpp"

#include <algorithm>
#include <cstddef>

#include "runtime/compile/compiled.hpp"

namespace tarv::serve {

namespace {

// A union-find forest without union by rank: the root of the `to` end
// joins the root of the `from` end.
class Forest {
 public:
  explicit Forest(std::size_t size) : parent_(size) {
    for (std::size_t i = 0; i < size; ++i) parent_[i] = i;
  }

  // Path halving: every node on the walk is pointed at its grandparent.
  std::size_t find(std::size_t x) {
    while (parent_[x] != x) {
      // A node whose parent is a root is already pointed at that root, so this assignment leaves
      // it unchanged and the walk stops at the next test.
      parent_[x] = parent_[parent_[x]];
      x = parent_[x];
    }
    return x;
  }

  void join(std::size_t from, std::size_t to) {
    const std::size_t a = find(from);
    const std::size_t b = find(to);
    if (a != b) parent_[b] = a;
  }

 private:
  std::vector<std::size_t> parent_;
};

}  // namespace

EdgeMaps build_edge_maps(const std::vector<compile::GraphEdge>& edges) {
  EdgeMaps maps;
  for (const auto& e : edges) {
    maps.downstream[e.from].push_back(e.to);
    maps.upstream[e.to].push_back(e.from);
  }
  return maps;
}

std::vector<std::vector<std::string>> connected_components(const compile::DependencyGraph& graph) {
  const auto& nodes = graph.nodes;
  std::unordered_map<std::string, std::size_t> index;
  index.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) index[nodes[i].name] = i;

  Forest forest(nodes.size());
  for (const auto& e : graph.edges) {
    auto from = index.find(e.from);
    auto to = index.find(e.to);
    if (from == index.end() || to == index.end()) continue;
    forest.join(from->second, to->second);
  }

  std::vector<std::vector<std::string>> components;
  std::unordered_map<std::size_t, std::size_t> component_of_root;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != "Asset") continue;
    // try_emplace reports whether the root is new; a new root gets the next component index and an
    // empty list.
    auto [it, fresh] = component_of_root.try_emplace(forest.find(i), components.size());
    if (fresh) components.emplace_back();
    components[it->second].push_back(nodes[i].name);
  }

  // Each component's front is still its earliest Asset in node order when the components are
  // ordered here, before the members are sorted. stable_sort keeps components whose fronts share a
  // name, which a name listed twice can cause, in that first-met order.
  std::stable_sort(components.begin(), components.end(),
                   [](const auto& a, const auto& b) { return a.front() < b.front(); });
  for (auto& c : components) std::sort(c.begin(), c.end());
  return components;
}

}  // namespace tarv::serve
