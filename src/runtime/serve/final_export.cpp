// The export of the log tables at the end of a serve run.
#include <utility>

#include "runtime/config/config.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/export/operations.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/log/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/storage/remote_store.hpp"

namespace tarv::serve {

namespace {

// What the export works with; opened on a blocking-pool thread.
struct ExportSetup {
  std::unique_ptr<log::LogStore> log_store;
  std::unique_ptr<kind::connection::Connection> connection;
  std::shared_ptr<storage::RemoteObjectStore> object_store;  // none: local back end or none to be had
};

std::optional<ExportSetup> open_export(const config::TarvConfig& config, const std::string& resources_dir) {
  const config::TarvDir state(config.tarv_dir);
  auto store = log::LogStore::open(state.log_db(), state.logs_dir());
  if (!store) {
    log::warn(kServeTarget, "failed to open log store for export", {{"e", store.error().display()}});
    return std::nullopt;
  }
  auto connection = exporting::resolve_export_connection(resources_dir, config.export_config->connection);
  if (!connection) {
    log::warn(kServeTarget, "export connection resolution failed", {{"e", connection.error().display()}});
    return std::nullopt;
  }
  // The local back end has no object store: the export then keeps the
  // stage output paths local, without a message.
  auto remote = storage::create_remote_store(config.backend);
  return ExportSetup{std::make_unique<log::LogStore>(std::move(store).value()), std::move(connection).value(),
                     remote ? std::move(remote).value() : nullptr};
}

struct OpenExportJob {
  config::TarvConfig config;
  std::string resources_dir;
  std::optional<ExportSetup> operator()() const { return open_export(config, resources_dir); }
};

}  // namespace

async::Task<void> run_final_export(config::TarvConfig config, std::string resources_dir) {
  if (!config.export_config) co_return;
  log::info(kServeTarget, "running final export...");
  auto* runtime = async::Runtime::of(co_await async::asio::this_coro::executor);
  std::optional<ExportSetup> setup =
      co_await async::spawn_blocking(runtime->blocking(), OpenExportJob{config, std::move(resources_dir)});
  if (!setup) co_return;
  const config::TarvDir state(config.tarv_dir);
  exporting::ExportInputs inputs{setup->log_store.get(), setup->connection.get(), config.export_config->dataset,
                                 state.watermarks_dir(), setup->object_store};
  std::vector<exporting::ExportResult> results = co_await exporting::export_all(std::move(inputs), {});
  for (const auto& result : results) {
    log::info(kServeTarget, "export complete",
              {{"table", result.table}, {"rows", std::to_string(result.rows_exported)}});
  }
}

}  // namespace tarv::serve
