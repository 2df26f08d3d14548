// One controller over 10,000 assets, each with one Command condition
// running `true` and no interval, with a log store, until every asset has
// its first evaluation row; then the same 10,000 processes started from a
// shell (`xargs -P 64`). Prints both wall times and their ratio.
//
//   bench_controller_bench [ASSETS] [controller|shell|both]
//
// The controller runs at most 64 evaluations at once, as xargs runs at
// most 64 processes.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sqlite3.h>
#include <unistd.h>

#include "runtime/async/runtime.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/log/store.hpp"
#include "runtime/serve/controller.hpp"
#include "runtime/storage/local_readiness_store.hpp"
#include "runtime/storage/local_suspended_store.hpp"
#include "runtime/storage/local_sync_lock.hpp"

namespace fs = std::filesystem;
using namespace tarv;
using Wall = std::chrono::steady_clock;

namespace {

// The same cap is passed to the controller as max_evaluate_concurrency and to xargs as -P, so
// neither phase has more than 64 evaluations or processes running at once.
constexpr std::size_t kParallel = 64;

// Counts evaluate_logs rows over the benchmark's own connection. If prepare or step fails, for
// example while the table does not exist yet, it returns 0, and the polling loop simply keeps
// waiting.
int evaluate_rows(sqlite3* conn) {
  sqlite3_stmt* stmt = nullptr;
  int n = 0;
  if (sqlite3_prepare_v2(conn, "SELECT count(*) FROM evaluate_logs", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    n = sqlite3_column_int(stmt, 0);
  }
  // sqlite3_finalize accepts a null statement, so this one call cleans up after both a successful
  // and a failed prepare.
  sqlite3_finalize(stmt);
  return n;
}

// Builds assets asset_0 to asset_{count-1}. Each has one drift handler whose single Command
// condition and whose sync both run `true`. Each asset is rendered with render_compiled_asset and
// turned into a controller entry by make_asset_entry.
serve::ControllerInput make_input(std::size_t count) {
  serve::ControllerInput input;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = "asset_" + std::to_string(i);
    kind::CommandCondition condition;
    condition.name = "c";
    condition.run = {"true"};
    compile::ResolvedOnDriftEntry handler;
    handler.conditions = {condition};
    handler.conditions_ref = "checks";
    handler.sync.run.args = {"true"};
    handler.sync_ref_name = "rebuild";
    compile::ResolvedAsset asset;
    asset.name = name;
    asset.model_name = name;
    asset.resolved = {handler};
    input.assets.push_back(*serve::make_asset_entry(name, compile::render_compiled_asset(asset)));
  }
  return input;
}

double run_controller_phase(const fs::path& state, std::size_t count) {
  // Uses at least two runtime threads, even when hardware_concurrency reports 0 or 1.
  async::Runtime runtime(std::max(2u, std::thread::hardware_concurrency()));
  serve::ControllerSetup setup;
  setup.input = make_input(count);
  // The cache, locks, suspended, readiness and log state all live under the fresh temporary state
  // directory, so every run starts with nothing recorded.
  setup.input.evaluate_cache_dir = state / "cache" / "evaluate";
  setup.sync_lock = std::make_shared<storage::LocalSyncLock>(state / "locks");
  setup.suspended_store = std::make_shared<storage::LocalSuspendedStore>(state / "suspended");
  setup.readiness_store = std::make_shared<storage::LocalReadinessStore>(state / "readiness");
  auto store = log::LogStore::open(state / "logs.db", state / "logs");
  if (!store) {
    std::fprintf(stderr, "log store: %s\n", store.error().display().c_str());
    std::exit(1);
  }
  setup.log_writer =
      std::make_shared<serve::LogWriter>(std::move(store).value(), state / "logs.db", runtime.blocking());
  setup.max_evaluate_concurrency = kParallel;

  // A second connection to the log database, used only for polling. The 5000 ms busy timeout lets
  // reads wait out the writer's locks instead of failing at once.
  sqlite3* conn = nullptr;
  sqlite3_open((state / "logs.db").c_str(), &conn);
  sqlite3_busy_timeout(conn, 5000);

  // Timing starts before the controller is spawned, so controller startup is included with the
  // count first evaluations.
  auto t0 = Wall::now();
  // The controller receives rx. Once every asset has a row, true is sent on tx, and done.get()
  // then waits for run_controller to return.
  auto [tx, rx] = async::make_watch(runtime.executor(), false);
  auto done = boost::asio::co_spawn(runtime.executor(), serve::run_controller(std::move(setup), std::move(rx)),
                                    boost::asio::use_future);
  while (evaluate_rows(conn) < static_cast<int>(count)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The clock stops at the first poll that sees count rows. Polls are 10 ms apart, so the figure
  // is good to about that much, and shutdown is not included.
  double wall = std::chrono::duration<double>(Wall::now() - t0).count();
  tx.send(true);
  (void)done.get();
  sqlite3_close(conn);
  return wall;
}

// seq prints 1 to count, and xargs runs `true N` once per number, at most kParallel at a time. A
// nonzero exit is reported, but its time is still returned.
double run_shell_phase(std::size_t count) {
  std::string cmd = "seq " + std::to_string(count) + " | xargs -n 1 -P " + std::to_string(kParallel) + " true";
  auto t0 = Wall::now();
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "shell phase failed\n");
  return std::chrono::duration<double>(Wall::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  // strtoul yields 0 for a non-numeric argument. With 0 assets the controller phase's wait loop
  // ends immediately.
  std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 10000;
  std::string mode = argc > 2 ? argv[2] : "both";
  // mkdtemp replaces the XXXXXX in place, which is why the template is a writable char array.
  char tmpl[] = "/tmp/controller-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  fs::path dir = tmpl;
  fs::path state = dir / "state";
  fs::create_directories(state);
  // Writes a tarv.yaml naming the state directory as tarvDir into dir. The next line then makes
  // dir the working directory.
  std::ofstream(dir / "tarv.yaml") << "tarvDir: " << state.string() << "\n";
  fs::current_path(dir);

  double controller = 0, shell = 0;
  if (mode != "shell") controller = run_controller_phase(state, count);
  if (mode != "controller") shell = run_shell_phase(count);
  // A ratio above 1 means the controller took longer than the shell.
  if (mode == "both") {
    std::printf("assets %zu: controller %.3f s, shell %.3f s, ratio %.2f\n", count, controller, shell,
                controller / shell);
  } else {
    std::printf("assets %zu: %s %.3f s\n", count, mode.c_str(), mode == "shell" ? shell : controller);
  }
  // Leaves dir before removing the tree that contains it.
  fs::current_path("/");
  fs::remove_all(dir);
  return 0;
}
