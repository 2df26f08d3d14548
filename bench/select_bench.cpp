// Times reading a generated 100,000-node "graph.json" and selecting a
// "+name+", a "tag:" and a "2+tag:+3" selector over it.
//
//   bench_select_bench                   generate into a temporary directory,
//                                        time load and selection, clean up
//   bench_select_bench generate DIR [N]  only write DIR/graph.json (N nodes)
//   bench_select_bench run DIR SELECTOR  load DIR/graph.json and select once
//                                        (the selection path of every command)
//   bench_select_bench load DIR          load DIR/graph.json once
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/load.hpp"

namespace {

namespace fs = std::filesystem;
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

int write(const fs::path& dir, int count) {
  fs::create_directories(dir);
  auto graph = generate(count);
  if (auto w = tarv::compile::write_graph(dir, graph); !w) {
    std::fprintf(stderr, "%s\n", w.error().display().c_str());
    return 1;
  }
  std::printf("graph: %zu nodes, %zu edges, graph.json %ju bytes\n", graph.nodes.size(), graph.edges.size(),
              static_cast<std::uintmax_t>(fs::file_size(dir / "graph.json")));
  return 0;
}

// Loads the graph; its time in *ms.
bool load(const fs::path& dir, tarv::compile::DependencyGraph& out, double* ms) {
  auto start = Clock::now();
  auto loaded = tarv::compile::load_graph(dir);
  *ms = ms_since(start);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().display().c_str());
    return false;
  }
  out = std::move(*loaded);
  return true;
}

double mb_per_s(const fs::path& dir, double ms) {
  return static_cast<double>(fs::file_size(dir / "graph.json")) / 1e6 / (ms / 1000.0);
}

// Loads and selects once, as a command given selectors does; prints the time.
int run(const fs::path& dir, const std::string& selector) {
  auto start = Clock::now();
  auto selected = tarv::compile::resolve_compiled_asset_names(dir, {selector});
  double ms = ms_since(start);
  if (!selected) {
    std::fprintf(stderr, "%s\n", selected.error().display().c_str());
    return 1;
  }
  std::printf("%-16s load and select %.1f ms, %zu selected\n", selector.c_str(), ms, selected->size());
  return 0;
}

int load_once(const fs::path& dir) {
  tarv::compile::DependencyGraph graph;
  double ms = 0;
  if (!load(dir, graph, &ms)) return 1;
  std::printf("load %.1f ms, %.0f MB/s, %zu nodes\n", ms, mb_per_s(dir, ms), graph.nodes.size());
  return 0;
}

int all_in_temp() {
  const int count = 100000;
  fs::path dir = fs::temp_directory_path() / ("tarv_select_bench_" + std::to_string(::getpid()));
  int status = write(dir, count);
  for (const char* selector : {"+asset_50000+", "tag:hourly", "2+tag:hourly+3"}) {
    if (status == 0) status = run(dir, selector);
  }
  if (status == 0) {
    // Loading alone, best of five.
    double best = 1e300;
    for (int i = 0; i < 5 && status == 0; ++i) {
      tarv::compile::DependencyGraph graph;
      double ms = 0;
      if (!load(dir, graph, &ms)) status = 1;
      best = std::min(best, ms);
    }
    if (status == 0) std::printf("graph loading: best of 5 %.1f ms, %.0f MB/s\n", best, mb_per_s(dir, best));
  }
  fs::remove_all(dir);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 1) return all_in_temp();
  const std::string mode = argv[1];
  if (mode == "generate" && (argc == 3 || argc == 4)) return write(argv[2], argc == 4 ? std::atoi(argv[3]) : 100000);
  if (mode == "run" && argc == 4) return run(argv[2], argv[3]);
  if (mode == "load" && argc == 3) return load_once(argv[2]);
  std::fprintf(stderr, "usage: %s [generate DIR [N] | run DIR SELECTOR | load DIR]\n", argv[0]);
  return 2;
}
