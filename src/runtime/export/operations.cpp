/*
 * Runs the export entry points over a project's state directory: the configuration names the
 * dataset, connection and interval, and the TarvDir gives the log database, logs directory and
 * watermarks directory that each entry point opens. try_export and export_for_config both open a
 * LogStore, resolve the warehouse connection from the resource directory, take the back end's
 * object store and hand all of it to export_all as ExportInputs. They differ in the interval
 * marker, in how failures surface and in busy tables. dry_run_for_config uses neither connection
 * nor object store and only passes the state paths to dry_run_all.
 */
#include "runtime/export/operations.hpp"

#include <variant>

#include "runtime/async/runtime.hpp"
#include "runtime/compile/resources.hpp"
#include "runtime/config/config.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/kind/connection/resolved.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/remote_store.hpp"
#include "runtime/warehouse/connect.hpp"

namespace tarv::exporting {

namespace {

// One table when a name is given, else none (all three).
Expected<std::vector<ExportTable>, ExportError> selection(const std::optional<std::string>& table) {
  if (!table) return std::vector<ExportTable>{};
  // An unknown name fails here with table_from_name's error, before the callers open any store or
  // connection.
  return std::vector<ExportTable>{TARV_TRY(table_from_name(*table))};
}

}  // namespace

Expected<std::unique_ptr<warehouse::Connection>, ExportError> resolve_export_connection(
    const std::filesystem::path& resources_dir, const std::string& name) {
  auto resources = compile::load_resources(resources_dir);
  if (!resources) return fail(ExportError::message(resources.error().display()));
  kind::connection::ConnectionMap connections;
  // Only Connection resources are kept; insert_or_assign lets a later resource of the same name
  // replace an earlier one, and the spec is moved out because the loaded resources are not used
  // afterwards.
  for (auto& resource : *resources) {
    if (auto* connection = std::get_if<kind::ConnectionResource>(&resource)) {
      connections.insert_or_assign(connection->metadata.name, std::move(connection->spec));
    }
  }
  auto resolved = kind::connection::resolve_connection_by_name(name, connections);
  if (!resolved) {
    // The unresolved reference is reworded to point at the tarv.yaml setting and reported as a
    // Config error.
    auto error = std::move(resolved).error().referred_to_by("export.connection in tarv.yaml");
    return fail(ExportError(ExportError::Code::Config, error.display()));
  }
  auto connected = warehouse::connect(*resolved);
  if (!connected) return fail(ExportError(connected.error()));
  return std::move(connected).value();
}

std::shared_ptr<storage::RemoteObjectStore> export_object_store(const config::BackendConfig& backend) {
  auto store = storage::create_remote_store(backend);
  if (store) return std::move(store).value();
  // Any other back end type, such as local, gets no store and no warning.
  if (backend.type == "s3" || backend.type == "gcs") {
    log::warn(kExportTarget, "export: object store unavailable, stage output files will not be uploaded",
              {{"backend", backend.type}, {"e", store.error().display()}});
  }
  return nullptr;
}

async::Task<void> try_export(std::string resources_dir, std::string project_dir) {
  auto config = config::load_config(project_dir);
  // A configuration that fails to load is dropped without a message, as is one without an export
  // section.
  if (!config || !config->export_config) co_return;
  const config::ExportConfig& settings = *config->export_config;
  const config::TarvDir state(config->tarv_dir);
  const auto watermarks = state.watermarks_dir();
  if (!should_export(watermarks, settings.interval)) co_return;

  auto opened = log::LogStore::open(state.log_db(), state.logs_dir());
  if (!opened) {
    log::warn(kExportTarget, "export: failed to open log store", {{"e", opened.error().display()}});
    co_return;
  }
  auto store = std::make_shared<log::LogStore>(std::move(opened).value());
  // The connection stays owned by this coroutine frame, and ExportInputs only gets its raw
  // pointer, so this unique_ptr must outlive the co_await below.
  auto connection = resolve_export_connection(resources_dir, settings.connection);
  if (!connection) {
    log::warn(kExportTarget, "export: failed to resolve connection", {{"e", connection.error().display()}});
    co_return;
  }
  // A best effort: a table that another export holds is left to it.
  ExportInputs inputs{std::move(store), connection->get(), settings.dataset, watermarks,
                      export_object_store(config->backend), BusyTable::Skip};
  // An empty selection, as selection() gives when no table is named.
  std::vector<ExportTable> every_table;
  auto results = co_await export_all(std::move(inputs), std::move(every_table));
  for (const auto& result : results) {
    // A negative count marks a table whose export failed; only the others are logged.
    if (result.rows_exported < 0) continue;
    log::info(kExportTarget, "export complete",
              {{"table", result.table}, {"rows", std::to_string(result.rows_exported)}});
  }
  // The marker is written whatever the per-table results were, so failed tables also wait for the
  // next interval.
  if (auto marked = mark_exported(watermarks); !marked) {
    log::warn(kExportTarget, "export: failed to update marker", {{"e", marked.error().display()}});
  }
}

// config is taken by value so that it lives in the coroutine frame; settings refers into it across
// the co_await.
async::Task<Expected<std::vector<ExportResult>, ExportError>> export_for_config(config::TarvConfig config,
                                                                                std::string resources_dir,
                                                                                std::optional<std::string> table) {
  if (!config.export_config) co_return fail(ExportError::message("export not configured in tarv.yaml"));
  const config::ExportConfig& settings = *config.export_config;
  TARV_CO_TRY(tables, selection(table));
  const config::TarvDir state(config.tarv_dir);
  auto opened = log::LogStore::open(state.log_db(), state.logs_dir());
  if (!opened) co_return fail(ExportError(opened.error()));
  auto store = std::make_shared<log::LogStore>(std::move(opened).value());
  TARV_CO_TRY(connection, resolve_export_connection(resources_dir, settings.connection));
  // Unlike try_export, no BusyTable is passed, so that field keeps ExportInputs' default.
  ExportInputs inputs{std::move(store), connection.get(), settings.dataset, state.watermarks_dir(),
                      export_object_store(config.backend)};
  co_return co_await export_all(std::move(inputs), std::move(tables));
}

Expected<std::vector<DryRunResult>, ExportError> dry_run_for_config(const config::TarvConfig& config,
                                                                    const std::optional<std::string>& table) {
  // No export section is needed; an unknown table name fails before the state paths are used.
  auto tables = TARV_TRY(selection(table));
  const config::TarvDir state(config.tarv_dir);
  return dry_run_all(state.log_db(), state.logs_dir(), state.watermarks_dir(), tables);
}

}  // namespace tarv::exporting
