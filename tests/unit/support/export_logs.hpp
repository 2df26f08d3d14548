// Test helper for the log export: a state directory with its log store,
// rows put straight into the log tables, and a DuckDB database (through
// the duckdb stand-in on the search path) as the warehouse.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/export/engine.hpp"
#include "runtime/log/store.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "support/async.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace tarv::test {

struct ExportFixture {
  TempDir dir;
  log::LogStore store = open_log_store(dir);
  warehouse::duckdb::DuckDbConnection duckdb{(dir / "warehouse.duckdb").string()};

  std::filesystem::path watermarks() const { return dir / "watermarks"; }

  void exec(const std::string& sql) {
    auto r = store.database().execute_batch(sql);
    if (!r) throw std::runtime_error(r.error().display());
  }
  void add_evaluations(int from, int to) {
    for (int i = from; i <= to; ++i) {
      exec("INSERT INTO evaluate_logs VALUES ('e" + std::to_string(i) +
           "','c','a','SQL','2024-01-01T00:00:00Z','2024-01-01T00:00:01Z','Ready','','2024-01-01')");
    }
  }
  void add_sync(const std::string& id, const std::string& out, const std::string& err) {
    auto text = [](const std::string& p) { return p.empty() ? std::string("NULL") : "'" + p + "'"; };
    exec("INSERT INTO sync_logs VALUES ('" + id + "','run','a','sync','s','f',0," + text(out) + "," + text(err) +
         ",'2024-01-01')");
  }
  void add_links(int from, int to) {
    for (int i = from; i <= to; ++i) {
      exec("INSERT INTO sync_evaluations VALUES ('x" + std::to_string(i) + "','e" + std::to_string(i) + "')");
    }
  }

  exporting::ExportInputs inputs(const warehouse::Connection* connection, std::string dataset = "main",
                                 std::shared_ptr<storage::RemoteObjectStore> object_store = nullptr) {
    // The fixture outlives every export it runs: the store is lent.
    std::shared_ptr<log::LogStore> lent(std::shared_ptr<void>(), &store);
    return exporting::ExportInputs{std::move(lent), connection, std::move(dataset), watermarks(), std::move(object_store)};
  }

  std::vector<exporting::ExportResult> export_all(const warehouse::Connection& connection,
                                                  std::vector<exporting::ExportTable> tables = {},
                                                  std::string dataset = "main") {
    return run_task(exporting::export_all(inputs(&connection, std::move(dataset)), std::move(tables)));
  }

  // The single value of a query on the DuckDB warehouse.
  nlohmann::json warehouse(const std::string& sql) {
    auto v = run_task(duckdb.query_scalar(sql));
    if (!v) throw std::runtime_error(v.error().display());
    return *v;
  }
};

}  // namespace tarv::test
