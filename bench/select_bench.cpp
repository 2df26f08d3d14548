// Times reading a generated 100,000-node "graph.json" and selecting a
// "+name+" and a "tag:" selector over it.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/compile/select.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/compile/load.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Node i depends on node i-1 (except at every 10th) and on node i/2, so the
// graph is one connected acyclic web; every 100th node carries "hourly".
tarv::compile::DependencyGraph generate(int count) {
  tarv::compile::DependencyGraph g;
  g.nodes.reserve(count);
  for (int i = 0; i < count; ++i) {
    tarv::compile::GraphNode node{"asset_" + std::to_string(i), "Asset", {}};
    if (i % 100 == 0) node.tags.push_back("hourly");
    g.nodes.push_back(std::move(node));
    if (i > 0 && i % 10 != 0) g.edges.push_back({"asset_" + std::to_string(i - 1), "asset_" + std::to_string(i)});
    if (i > 1) g.edges.push_back({"asset_" + std::to_string(i / 2), "asset_" + std::to_string(i)});
  }
  return g;
}

}  // namespace

int main() {
  namespace fs = std::filesystem;
  const int count = 100000;
  fs::path dir = fs::temp_directory_path() / ("tarv_select_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto graph = generate(count);
  if (auto w = tarv::compile::write_graph(dir, graph); !w) {
    std::fprintf(stderr, "%s\n", w.error().display().c_str());
    return 1;
  }
  std::printf("graph: %zu nodes, %zu edges, graph.json %ju bytes\n", graph.nodes.size(), graph.edges.size(),
              static_cast<std::uintmax_t>(fs::file_size(dir / "graph.json")));

  int status = 0;
  for (const std::vector<std::string>& selectors :
       {std::vector<std::string>{"+asset_50000+"}, std::vector<std::string>{"tag:hourly"},
        std::vector<std::string>{"2+tag:hourly+3"}}) {
    auto start = Clock::now();
    auto loaded = tarv::compile::load_graph(dir);
    double load_ms = ms_since(start);
    if (!loaded) {
      std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
      status = 1;
      break;
    }
    auto select_start = Clock::now();
    auto selected = tarv::compile::select::select_assets(*loaded, selectors);
    double select_ms = ms_since(select_start);
    if (!selected) {
      std::fprintf(stderr, "%s\n", selected.error().text.c_str());
      status = 1;
      break;
    }
    std::printf("%-16s load %.1f ms, select %.1f ms, total %.1f ms, %zu selected\n", selectors[0].c_str(),
                load_ms, select_ms, load_ms + select_ms, selected->size());
  }
  fs::remove_all(dir);
  return status;
}
