// Times evaluate_all over 1,000 compiled assets, each with one Command
// condition running `true`, against a shell starting the same 1,000
// processes 64 at a time (`seq 1000 | xargs -P 64 -n1 true`).
//
//   bench_evaluate_bench [ROUNDS]   both, in turns, in this process; prints
//                                   each round's wall times, the medians
//                                   and their ratio (goal: at most 1.5)
//   bench_evaluate_bench prepare DIR   writes the target directory only
//   bench_evaluate_bench evaluate DIR  one evaluate_all over DIR/target, as
//                                   the module function runs it (a runtime
//                                   of its own), for timing whole processes
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>


#include "interface/evaluate_all.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/platform/process/process.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kAssets = 1000;
const char* const kShell = "seq 1000 | xargs -P 64 -n1 true";

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

bool prepare(const fs::path& dir) {
  using namespace tarv::compile;
  const fs::path target = dir / "target";
  if (auto r = create_assets_dir(target); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return false;
  }
  DependencyGraph graph;
  for (int i = 0; i < kAssets; ++i) {
    tarv::kind::CommandCondition check;
    check.name = "check";
    check.run = {"true"};
    ResolvedOnDriftEntry handler;
    handler.conditions = {check};
    handler.conditions_ref = "checks";
    handler.sync.run.args = {"true"};
    handler.sync_ref_name = "rebuild";
    ResolvedAsset asset;
    asset.name = "asset_" + std::to_string(i);
    asset.model_name = asset.name;
    asset.resolved = {handler};
    if (auto r = write_compiled_asset(target, asset); !r) {
      std::fprintf(stderr, "%s\n", r.error().display().c_str());
      return false;
    }
    graph.nodes.push_back({asset.name, "Asset", {}});
  }
  if (auto r = write_graph(target, graph); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return false;
  }
  return true;
}

// One evaluate_all as the module runs it; false on failure.
bool evaluate(const fs::path& dir) {
  auto runtime = tarv::async::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return false;
  }
  auto result =
      (*runtime)->block_on(tarv::interface::evaluate::evaluate_all(dir / "target", {}, dir / "cache", false));
  (*runtime)->shutdown();
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().display().c_str());
    return false;
  }
  auto text = tarv::platform::json::compact(tarv::interface::evaluate::to_json(*result));
  if (!text) {
    std::fprintf(stderr, "%s\n", text.error().display().c_str());
    return false;
  }
  if (text->find("\"ready\":false") != std::string::npos) {
    std::fprintf(stderr, "an asset was not ready\n");
    return false;
  }
  return true;
}

bool shell() {
  tarv::platform::process::Command command;
  command.program = "sh";
  command.args = {"-c", kShell};
  command.stdout_mode = tarv::platform::process::Stdio::Inherit;
  command.stderr_mode = tarv::platform::process::Stdio::Inherit;
  auto out = tarv::platform::process::run_blocking(command);
  return out && out->status.success();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "prepare") return prepare(argv[2]) ? 0 : 1;
  if (argc == 3 && std::string(argv[1]) == "evaluate") return evaluate(argv[2]) ? 0 : 1;
  const int rounds = argc == 2 ? std::max(1, std::atoi(argv[1])) : 5;

  const fs::path dir = fs::temp_directory_path() / ("tarv_evaluate_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  if (!prepare(dir)) return 1;
  std::printf("%d compiled assets, one Command condition (true) each; shell: %s\n", kAssets, kShell);

  std::vector<double> batch, parallel;
  int status = 0;
  for (int round = 0; round <= rounds; ++round) {  // round 0 warms up
    auto start = Clock::now();
    if (!evaluate(dir)) status = 1;
    double b = seconds_since(start);
    start = Clock::now();
    if (!shell()) status = 1;
    double s = seconds_since(start);
    std::printf("round %d: evaluate_all %.3f s, shell %.3f s, ratio %.2f%s\n", round, b, s, b / s,
                round == 0 ? " (warm-up)" : "");
    if (round > 0) {
      batch.push_back(b);
      parallel.push_back(s);
    }
  }
  std::printf("median: evaluate_all %.3f s, shell %.3f s, ratio %.2f (goal <= 1.5)\n", median(batch),
              median(parallel), median(batch) / median(parallel));
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
