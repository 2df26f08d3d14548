// The export of the log tables at the end of a serve run.
#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/config/config.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/export/operations.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/storage/remote_store.hpp"
#include "runtime/warehouse/connection.hpp"

namespace tarv::serve {

namespace {

// What the export works with; opened on a blocking-pool thread.
struct ExportSetup {
  std::shared_ptr<log::LogStore> log_store;
  // Owned here, while export_all receives only the raw pointer. The setup must therefore outlive
  // the export, which it does as a local of run_final_export.
  std::unique_ptr<warehouse::Connection> connection;
  std::shared_ptr<storage::RemoteObjectStore> object_store;  // none: local back end or none to be had
};

// Opens the log store in the configured state directory, then resolves the export connection.
// Either failure is logged as WARN and gives null, which makes the caller skip the export. The
// caller must already have checked that export_config is set, since it is dereferenced here.
std::shared_ptr<ExportSetup> open_export(const config::TarvConfig& config, const std::string& resources_dir) {
  const config::TarvDir state(config.tarv_dir);
  auto store = log::LogStore::open(state.log_db(), state.logs_dir());
  if (!store) {
    log::warn(kServeTarget, "failed to open log store for export", {{"e", store.error().display()}});
    return nullptr;
  }
  auto connection = exporting::resolve_export_connection(resources_dir, config.export_config->connection);
  if (!connection) {
    log::warn(kServeTarget, "export connection resolution failed", {{"e", connection.error().display()}});
    return nullptr;
  }
  auto setup = std::make_shared<ExportSetup>();
  setup->log_store = std::make_shared<log::LogStore>(std::move(store).value());
  setup->connection = std::move(connection).value();
  // May be null, and the export still runs with the store and connection.
  setup->object_store = exporting::export_object_store(config.backend);
  return setup;
}

// Holds its own copies of the configuration and the resources directory, so the blocking-pool
// thread reads data that stays alive while the coroutine is suspended.
struct OpenExportJob {
  config::TarvConfig config;
  std::string resources_dir;
  std::shared_ptr<ExportSetup> operator()() const { return open_export(config, resources_dir); }
};

}  // namespace

// Takes its arguments by value so they live in the coroutine frame across each co_await.
async::Task<void> run_final_export(config::TarvConfig config, std::string resources_dir) {
  if (!config.export_config) co_return;
  log::info(kServeTarget, "running final export...");
  auto executor = co_await async::asio::this_coro::executor;
  async::Runtime* runtime = async::Runtime::of(executor);
  // The configuration is copied rather than moved because it is read again below, for the state
  // directory and the export dataset.
  OpenExportJob job{config, std::move(resources_dir)};
  std::shared_ptr<ExportSetup> setup = co_await async::spawn_blocking(runtime->blocking(), std::move(job));
  if (!setup) co_return;
  const config::TarvDir state(config.tarv_dir);
  exporting::ExportInputs inputs{setup->log_store, setup->connection.get(), config.export_config->dataset,
                                 state.watermarks_dir(), setup->object_store, exporting::BusyTable::Skip};
  std::vector<exporting::ExportTable> every_table;
  std::vector<exporting::ExportResult> results = co_await exporting::export_all(std::move(inputs), std::move(every_table));
  // One INFO row per exported table, giving its name and its row count.
  for (const auto& result : results) {
    log::info(kServeTarget, "export complete",
              {{"table", result.table}, {"rows", std::to_string(result.rows_exported)}});
  }
}

}  // namespace tarv::serve
