// The connected components of the asset dependency graph (one controller
// each) and the upstream and downstream maps of a component's edges.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace tarv::compile {
struct DependencyGraph;
struct GraphEdge;
}  // namespace tarv::compile

namespace tarv::serve {

using NameLists = std::unordered_map<std::string, std::vector<std::string>>;

struct EdgeMaps {
  NameLists downstream;  // for each `from`, the `to` ends of its edges
  NameLists upstream;    // for each `to`, the `from` ends of its edges
};

// Lists keep edge order and an edge given twice counts twice; a name that
// is never the `from` (the `to`) of an edge has no downstream (upstream)
// entry at all.
EdgeMaps build_edge_maps(const std::vector<compile::GraphEdge>& edges);

// Groups the graph's nodes with a union-find forest over its edges (edges
// naming an unlisted node are ignored; a name listed twice is known by its
// last listing) and returns the components made of its "Asset" nodes.
// Other nodes link their neighbours but belong to no component. The
// components are ordered by their first member in node order, then the
// members of each are sorted; both orders compare names byte by byte.
std::vector<std::vector<std::string>> connected_components(const compile::DependencyGraph& graph);

}  // namespace tarv::serve
