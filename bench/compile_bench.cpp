// Times compiling a generated resources tree: N assets (default 10,000),
// one file each in directories of 100, sharing 100 Conditions resources
// and 20 Syncs; asset i has up to three upstreams among the assets before
// it, one drift handler with a template value, a connection and tags.
//
//   bench_compile_bench [N]             generate into a temporary directory,
//                                       compile, print both times, clean up
//   bench_compile_bench generate DIR N  only write DIR/resources
//   bench_compile_bench compile DIR     only compile DIR/resources into DIR/target
//   bench_compile_bench phases DIR      the same, each step timed on its own
//   bench_compile_bench generate DIR N other
//                                       write DIR/resources-other: the same
//                                       assets, every compiled file different
//   bench_compile_bench fresh DIR       compile DIR/resources into a new
//                                       directory DIR/fresh-PID (left there)
//   bench_compile_bench flip DIR        compile DIR/resources-other into
//                                       DIR/target when it holds
//                                       DIR/resources' compile, else
//                                       DIR/resources: each run rewrites
//                                       every file
//
// The last two time a whole process each: a fresh target, and a target
// whose every file changes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "runtime/compile/categorize.hpp"
#include "runtime/compile/compile.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/compile/resolve.hpp"
#include "runtime/compile/resources.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Processor time of the whole process (all threads), in milliseconds.
double cpu_ms() { return 1000.0 * static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string header(const char* kind, const std::string& name) {
  return std::string("apiVersion: tarv.dev/v1alpha1\nkind: ") + kind + "\nmetadata:\n  name: " + name + "\nspec:\n";
}

std::string asset_name(long i) { return "asset_" + std::to_string(i); }

void generate(const fs::path& resources, long count, const std::string& database = "bench.duckdb") {
  std::string text = header("Connection", "warehouse") + "  type: duckdb\n  path: bench.duckdb\n";
  write(resources / "connection.yaml", text);

  text.clear();
  for (int c = 0; c < 100; ++c) {
    if (c > 0) text += "---\n";
    text += header("Conditions", "checks_" + std::to_string(c));
    text += "- type: Freshness\n  name: fresh_" + std::to_string(c) +
            "\n  maxAge: 2h\n  interval: 10m\n  column: loaded_at\n"
            "- type: SQL\n  name: rows_" + std::to_string(c) + "\n  query: SELECT count(*) > 0 FROM t" +
            std::to_string(c) + "\n  interval: 30m\n"
            "- type: Command\n  name: probe_" + std::to_string(c) +
            "\n  run: [probe, '{{ asset.name }}', '--model={{ asset.modelName }}']\n";
  }
  write(resources / "conditions.yaml", text);

  text.clear();
  for (int s = 0; s < 20; ++s) {
    if (s > 0) text += "---\n";
    text += header("Sync", "sync_" + std::to_string(s));
    text += "  pre:\n    type: Command\n    args: [prepare, '{{ asset.name }}']\n"
            "  run:\n    type: Command\n    args: [duckdb, '{{ sync.database }}', 'INSERT INTO {{ asset.modelName }} "
            "SELECT * FROM staging']\n    env:\n      STAGE: run\n";
  }
  write(resources / "syncs.yaml", text);

  for (long i = 0; i < count; ++i) {
    text = header("Asset", asset_name(i));
    text += "  tags: [group_" + std::to_string(i % 50) + "]\n  connection: warehouse\n";
    if (i > 0) {
      text += "  upstreams:\n  - " + asset_name(i - 1) + "\n";
      if (i > 2) text += "  - " + asset_name(i / 2) + "\n";
      if (i > 10) text += "  - " + asset_name(i / 3) + "\n";
    }
    text += "  onDrift:\n  - conditions: checks_" + std::to_string(i % 100) + "\n    sync: sync_" +
            std::to_string(i % 20) + "\n    with:\n      database: " + database + "\n";
    char dir[32];
    std::snprintf(dir, sizeof dir, "d%04ld", i / 100);
    write(resources / dir / (asset_name(i) + ".yaml"), text);
  }
}

int compile_into(const fs::path& resources, const fs::path& target) {
  auto start = Clock::now();
  auto out = tarv::compile::compile(resources, target, std::nullopt);
  double ms = ms_since(start);
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error().display().c_str());
    return 1;
  }
  std::printf("compile: %zu assets, %zu edges in %.1f ms\n", out->assets.size(), out->graph.edges.size(), ms);
  return 0;
}

int compile_dir(const fs::path& dir) { return compile_into(dir / "resources", dir / "target"); }

// Which tree DIR/target holds is kept in DIR/flipped (present: the other).
int flip(const fs::path& dir) {
  const fs::path marker = dir / "flipped";
  const bool other = !fs::exists(marker);
  int status = compile_into(dir / (other ? "resources-other" : "resources"), dir / "target");
  if (status == 0 && other) std::ofstream(marker) << "other\n";
  if (status == 0 && !other) fs::remove(marker);
  return status;
}

// The same steps as compile, each timed on its own.
int phases(const fs::path& dir) {
  namespace c = tarv::compile;
  auto start = Clock::now();
  double cpu = cpu_ms();
  auto lap = [&](const char* what) {
    std::printf("%-11s %8.1f ms wall %8.1f ms cpu\n", what, ms_since(start), cpu_ms() - cpu);
    start = Clock::now();
    cpu = cpu_ms();
  };
  auto loaded = c::load_resources(dir / "resources");
  if (!loaded) return 1;
  lap("load");
  auto categorized = c::categorize_resources(std::move(*loaded));
  if (!categorized) return 1;
  lap("categorize");
  c::AssetNames names;
  for (const auto& a : categorized->assets) names.insert(a.first);
  std::vector<c::ResolvedAsset> assets;
  for (auto& [name, spec] : categorized->assets) {
    auto r = c::resolve_asset(name, spec, names, categorized->connections, categorized->conditions,
                              categorized->syncs);
    if (!r) return 1;
    assets.push_back(std::move(*r));
  }
  lap("resolve");
  auto graph = c::build_graph(assets);
  if (!c::check_cycles(graph)) return 1;
  lap("graph");
  std::size_t bytes = 0;
  for (const auto& a : assets) bytes += c::render_compiled_asset(a).size();
  lap("render");
  std::printf("(%zu bytes rendered)\n", bytes);
  if (!c::write_target(dir / "target", assets, graph)) return 1;
  lap("write");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "generate" && std::string(argv[4]) == "other") {
    generate(fs::path(argv[2]) / "resources-other", std::atol(argv[3]), "other.duckdb");
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "fresh")
    return compile_into(fs::path(argv[2]) / "resources", fs::path(argv[2]) / ("fresh-" + std::to_string(::getpid())));
  if (argc == 3 && std::string(argv[1]) == "flip") return flip(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "generate") {
    generate(fs::path(argv[2]) / "resources", std::atol(argv[3]));
    return 0;
  }
  if (argc == 3 && std::string(argv[1]) == "compile") return compile_dir(argv[2]);
  if (argc == 3 && std::string(argv[1]) == "phases") return phases(argv[2]);
  long count = argc == 2 ? std::atol(argv[1]) : 10000;
  fs::path dir = fs::temp_directory_path() / ("tarv_compile_bench_" + std::to_string(::getpid()));
  auto start = Clock::now();
  generate(dir / "resources", count);
  std::printf("generate: %ld assets in %.1f ms\n", count, ms_since(start));
  int status = compile_dir(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
