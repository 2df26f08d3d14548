// A server left running: `serve` over ASSETS independent assets whose one
// Command condition runs `true` every INTERVAL seconds, for ROUNDS rounds,
// then SIGINT. Prints, per round, how many assets were evaluated and the
// most threads the process had; then how long serve took to return after
// the signal and how long the runtime took to shut down.
//
//   bench_serve_soak [ASSETS=300] [INTERVAL_SECONDS=25] [ROUNDS=10]
//
// A round is one interval, counted from the first evaluation; the
// per-round figures are read at mid-round, so an evaluation late by more
// than half an interval counts in the next one (the schedule slips by the
// evaluations' own time each round, so after a few rounds one window can
// come out nearly empty and the next one double: the verdict is judged per
// asset). The last line is a
// verdict: "ok" when every asset was evaluated at least ROUNDS times and
// never more than 1.5 intervals apart, and serve returned and the
// runtime shut down within 2 s of the signal, else what failed. A serve
// that has not returned 20 s after the signal is reported and the
// process ends without waiting for it.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/process/memory_upkeep.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/stop_signals.hpp"

namespace fs = std::filesystem;
using namespace tarv;
using Wall = std::chrono::steady_clock;

namespace {

std::size_t thread_count() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::strtoul(line.c_str() + 8, nullptr, 10);
  }
  return 0;
}

std::string soak_resources(std::size_t assets, unsigned interval) {
  std::string out;
  const std::string api = "apiVersion: tarv.dev/v1alpha1\n";
  for (std::size_t i = 0; i < assets; ++i) {
    const std::string name = "asset_" + std::to_string(i);
    out += "---\n" + api + "kind: Conditions\nmetadata:\n  name: " + name + "-ok\nspec:\n- type: Command\n" +
           "  name: check\n  interval: " + std::to_string(interval) + "s\n  run:\n  - 'true'\n";
    out += "---\n" + api + "kind: Sync\nmetadata:\n  name: " + name +
           "-fix\nspec:\n  run:\n    type: Command\n    args:\n      - 'true'\n";
    out += "---\n" + api + "kind: Asset\nmetadata:\n  name: " + name + "\nspec:\n  onDrift:\n  - conditions: " +
           name + "-ok\n    sync: " + name + "-fix\n";
  }
  return out;
}

constexpr const char* kPerAsset = R"(
WITH runs AS (
  SELECT asset_name, julianday(started_at) AS at,
         julianday(started_at) - lag(julianday(started_at)) OVER (PARTITION BY asset_name ORDER BY started_at) AS gap
  FROM evaluate_logs),
per_asset AS (SELECT asset_name, count(*) AS n, coalesce(max(gap), 0) AS gap FROM runs GROUP BY asset_name)
SELECT CASE ?1 WHEN 0 THEN min(n) WHEN 1 THEN max(n) ELSE CAST(max(gap) * 86400000 AS INTEGER) END FROM per_asset
)";

// Reads the log database through a connection of its own per read, in
// short reads (it waits while the server writes).
class Rows {
 public:
  explicit Rows(fs::path db) : db_(std::move(db)) {}
  long long max_rowid() { return scalar("SELECT coalesce(max(rowid), 0) FROM evaluate_logs", 0); }
  // Distinct assets evaluated in rows after `after`.
  long long assets_after(long long after) {
    return scalar("SELECT count(DISTINCT asset_name) FROM evaluate_logs WHERE rowid > ?1", after);
  }
  // Over every asset: its fewest and most evaluations, and the longest
  // time in milliseconds between two evaluations of one asset.
  long long fewest_evaluations() { return scalar(kPerAsset, 0); }
  long long most_evaluations() { return scalar(kPerAsset, 1); }
  long long longest_gap_ms() { return scalar(kPerAsset, 2); }

 private:
  long long scalar(const char* sql, long long arg) {
    sqlite3* conn = nullptr;
    sqlite3_stmt* stmt = nullptr;
    long long n = -1;
    if (sqlite3_open(db_.c_str(), &conn) == SQLITE_OK) {
      sqlite3_busy_timeout(conn, 10000);
      if (sqlite3_prepare_v2(conn, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(stmt, 1, arg);
        if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
      }
      sqlite3_finalize(stmt);
    }
    sqlite3_close(conn);
    return n;
  }
  fs::path db_;
};

// Sleeps until `until`, noting the most threads seen meanwhile.
std::size_t sleep_watching_threads(Wall::time_point until) {
  std::size_t most = thread_count();
  while (Wall::now() < until) {
    std::this_thread::sleep_for(std::min<Wall::duration>(std::chrono::milliseconds(250), until - Wall::now()));
    most = std::max(most, thread_count());
  }
  return most;
}

double seconds_since(Wall::time_point t) { return std::chrono::duration<double>(Wall::now() - t).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::size_t assets = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
  const unsigned interval = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 25;
  const unsigned rounds = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 10;

  const fs::path root = fs::temp_directory_path() / ("tarv-soak-" + std::to_string(::getpid()));
  fs::create_directories(root / "resources");
  fs::create_directories(root / "state");
  std::ofstream(root / "tarv.yaml") << "tarvDir: " << (root / "state").string() << "\n";
  std::ofstream(root / "resources" / "soak.yaml") << soak_resources(assets, interval);
  fs::current_path(root);
  std::printf("serve over %zu assets, `true` every %u s, %u rounds; threads before: %zu\n", assets, interval, rounds,
              thread_count());
  std::fflush(stdout);

  const auto signals = serve::StopSignals::install();
  const platform::process::MemoryUpkeep memory_upkeep;  // as the module's serve holds it
  auto runtime = async::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "no runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  async::Runtime* rt = runtime->get();
  std::atomic<bool> returned{false};
  std::thread server([rt, &returned, signals = signals.get()] {
    auto r = rt->block_on(serve::serve("resources", "target", {}, std::nullopt, std::nullopt, signals));
    if (!r) std::fprintf(stderr, "serve failed: %s\n", r.error().display().c_str());
    returned = true;
  });

  // The first evaluation starts round 0.
  const fs::path db = root / "state" / "logs.db";
  const Wall::time_point started = Wall::now();
  while (!fs::exists(db) && seconds_since(started) < 120) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Rows rows(db);
  while (rows.max_rowid() <= 0 && seconds_since(started) < 120) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const Wall::time_point t0 = Wall::now();
  std::printf("first evaluation %.1f s after start\n", std::chrono::duration<double>(t0 - started).count());

  bool every_round_complete = false;
  std::size_t most_threads = 0;
  long long seen = 0;
  for (unsigned k = 0; k < rounds; ++k) {
    // Mid-way through the next round, every evaluation of round k is in.
    const auto sample_at = t0 + std::chrono::milliseconds(static_cast<long long>((k + 0.5) * interval * 1000));
    const std::size_t threads = sleep_watching_threads(sample_at);
    most_threads = std::max(most_threads, threads);
    const long long evaluated = rows.assets_after(seen);
    seen = rows.max_rowid();
    std::printf("round %2u: %4lld of %zu assets evaluated, at most %zu threads\n", k, evaluated, assets, threads);
    std::fflush(stdout);
  }

  // An asset's next evaluation is due an interval after its last one
  // ended, so the schedule slips a little each round: the last round's
  // evaluations get up to one more interval to come in.
  const auto last_due = t0 + std::chrono::milliseconds(static_cast<long long>((rounds + 0.5) * interval * 1000));
  while (rows.fewest_evaluations() < static_cast<long long>(rounds) && Wall::now() < last_due) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }

  // Every asset in every round: as many evaluations as rounds, never
  // much more than an interval apart.
  const long long fewest = rows.fewest_evaluations();
  const long long most = rows.most_evaluations();
  const long long gap_ms = rows.longest_gap_ms();
  std::printf("per asset: %lld to %lld evaluations, at most %.1f s apart\n", fewest, most, gap_ms / 1000.0);
  every_round_complete = fewest >= static_cast<long long>(rounds) && gap_ms <= interval * 1000LL * 3 / 2;

  const Wall::time_point signalled = Wall::now();
  ::kill(::getpid(), SIGINT);
  while (!returned && seconds_since(signalled) < 20) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double stop_seconds = seconds_since(signalled);
  if (!returned) {
    std::printf("serve did not return within 20 s of SIGINT (threads now %zu)\n", thread_count());
    std::printf("verdict: FAILED (rounds %s, stop)\n", every_round_complete ? "complete" : "incomplete");
    std::fflush(stdout);
    std::_Exit(2);
  }
  server.join();
  const Wall::time_point shutting = Wall::now();
  runtime->reset();
  const double shutdown_seconds = seconds_since(shutting);
  std::printf("serve returned %.2f s after SIGINT; runtime shut down in %.2f s; most threads %zu\n", stop_seconds,
              shutdown_seconds, most_threads);
  fs::current_path("/");
  std::error_code ec;
  fs::remove_all(root, ec);
  const bool prompt = stop_seconds + shutdown_seconds <= 2.0;
  std::printf("verdict: %s\n", every_round_complete && prompt ? "ok"
                               : !every_round_complete    ? "FAILED (an asset missed a round)"
                                                          : "FAILED (slow stop)");
  return every_round_complete && prompt ? 0 : 1;
}
