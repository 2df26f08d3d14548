// Exports a large backlog of evaluate_logs rows to DuckDB (the duckdb tool
// on the search path) and reports the exporting process's own peak memory,
// which must not grow with the backlog.
//
//   bench_export_bench prepare DIR ROWS   a state directory DIR with ROWS
//                                         pending evaluate_logs rows
//   bench_export_bench export DIR         one export of them, as the module
//                                         runs it (a runtime of its own),
//                                         into a fresh DIR/warehouse.duckdb
//                                         with the watermarks cleared first;
//                                         prints rows, seconds and the peak
//                                         resident memory of this process
//
// Time whole processes of `export` from outside; the duckdb child's memory
// is its own and not part of the figure printed here.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/async/runtime.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/log/store.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"

namespace {

namespace fs = std::filesystem;

// VmHWM of /proc/self/status, in KiB (0 when unreadable).
long peak_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

int prepare(const fs::path& dir, long rows) {
  fs::create_directories(dir);
  fs::remove(dir / "logs.db");
  auto store = tarv::log::LogStore::open(dir / "logs.db", dir / "logs");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  const std::string sql =
      "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
      ") INSERT INTO evaluate_logs SELECT printf('%032x', i), 'freshness_check', 'asset_' || (i % 1000), "
      "'Freshness', '2025-03-01T10:00:00.123456+00:00', '2025-03-01T10:00:01.654321+00:00', "
      "CASE WHEN i % 7 = 0 THEN 'Drifted' ELSE 'Ready' END, "
      "CASE WHEN i % 7 = 0 THEN 'table is 3h old, allowed 1h' ELSE '' END, '2025-03-01' FROM n; COMMIT;";
  if (auto r = store->database().execute_batch(sql); !r) {
    std::fprintf(stderr, "%s\n", r.error().display().c_str());
    return 1;
  }
  return 0;
}

int run_export(const fs::path& dir) {
  fs::remove_all(dir / "watermarks");
  fs::remove(dir / "warehouse.duckdb");
  fs::remove(dir / "warehouse.duckdb.wal");
  auto store = tarv::log::LogStore::open(dir / "logs.db", dir / "logs");
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().display().c_str());
    return 1;
  }
  tarv::warehouse::duckdb::DuckDbConnection duckdb((dir / "warehouse.duckdb").string());
  auto runtime = tarv::async::Runtime::create();
  if (!runtime) {
    std::fprintf(stderr, "%s\n", runtime.error().c_str());
    return 1;
  }
  tarv::exporting::ExportInputs inputs;
  inputs.store = std::make_shared<tarv::log::LogStore>(std::move(store).value());
  inputs.connection = &duckdb;
  inputs.dataset = "main";
  inputs.watermarks_dir = dir / "watermarks";
  const auto start = std::chrono::steady_clock::now();
  auto results = (*runtime)->block_on(
      tarv::exporting::export_all(std::move(inputs), {tarv::exporting::ExportTable::EvaluateLogs}));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (*runtime)->shutdown();
  const long rows = results.empty() ? -1 : results.front().rows_exported;
  std::printf("rows %ld seconds %.2f peak_mib %.1f\n", rows, seconds, static_cast<double>(peak_kib()) / 1024.0);
  return rows > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc == 4) return prepare(argv[2], std::strtol(argv[3], nullptr, 10));
  if (mode == "export" && argc == 3) return run_export(argv[2]);
  std::fprintf(stderr, "usage: %s prepare DIR ROWS | export DIR\n", argv[0]);
  return 2;
}
