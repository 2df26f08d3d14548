#include "runtime/export/engine.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/export/merge_sql.hpp"
#include "runtime/export/uploads.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/export/work_dir.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/log/store.hpp"
#include "runtime/warehouse/connection.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::exporting {

namespace {

// The table's greatest row id now (0 when empty): the bound of both the
// upload scan and the extraction, so that a row committed between the
// two is left for the next export instead of going out with local paths.
Expected<std::int64_t, ExportError> max_rowid(log::LogStore& store, ExportTable table) {
  auto stmt = store.database().prepare("SELECT COALESCE(MAX(rowid), 0) FROM " + std::string(table_name(table)));
  if (!stmt) return fail(ExportError::log_sqlite(stmt.error()));
  auto row = stmt->step();
  if (!row) return fail(ExportError::log_sqlite(row.error()));
  if (!*row) return std::int64_t{0};
  return stmt->column_int64(0);
}

// Waits for the table's lock on the blocking pool of the runtime running
// this coroutine, so no worker thread sits in flock.
async::Task<Expected<TableLock, ExportError>> lock_table(std::filesystem::path dir, ExportTable table) {
  auto executor = co_await async::asio::this_coro::executor;
  async::Runtime* runtime = async::Runtime::of(executor);
  auto pool = runtime ? runtime->blocking() : async::shared_runtime().blocking();
  auto acquire = [dir = std::move(dir), table]() { return TableLock::acquire(dir, table); };
  co_return co_await async::spawn_blocking(std::move(pool), std::move(acquire));
}

}  // namespace

platform::json::Ordered to_json(const ExportResult& result) {
  platform::json::Ordered o = platform::json::Ordered::object();
  o["table"] = result.table;
  o["rows_exported"] = result.rows_exported;
  return o;
}

async::Task<Expected<std::int64_t, ExportError>> export_table(ExportInputs inputs, ExportTable table) {
  {
    auto checked = check_dataset_name(inputs.dataset);
    if (!checked) co_return fail(std::move(checked).error());
  }
  TARV_CO_TRY(lock, co_await lock_table(inputs.watermarks_dir, table));
  log::LogStore& store = *inputs.store;
  TARV_CO_TRY(watermark, read_watermark(inputs.watermarks_dir, table));
  TARV_CO_TRY(bound, max_rowid(store, table));

  PathMap paths;
  if (table == ExportTable::SyncLogs && inputs.object_store) {
    TARV_CO_TRY(uploads, pending_uploads(store, watermark, bound));
    TARV_CO_TRY(uploaded, co_await upload_files(inputs.object_store, std::move(uploads)));
    paths = std::move(uploaded);
  }

  TARV_CO_TRY(work, WorkDir::create());
  TARV_CO_TRY(file, work.create_jsonl(table));
  log::RowTransform transform;
  if (!paths.empty()) transform = build_path_rewrite_transform(std::move(paths));
  TARV_CO_TRY(extracted,
              store.extract_rows_jsonl(std::string(table_name(table)), watermark, file.get(), transform, bound));
  if (std::fclose(file.release()) != 0) co_return fail(ExportError(IoError::last()));
  const auto [last_rowid, rows] = extracted;
  if (rows == 0) co_return std::int64_t{0};

  const auto& connection = *inputs.connection;
  const auto dialect = connection.sql_dialect();
  {
    auto loaded = co_await connection.load_jsonl(inputs.dataset, staging_table(table), work.jsonl_path(table));
    if (!loaded) co_return fail(ExportError(loaded.error()));
  }
  {
    auto created = co_await connection.execute_sql(build_create_target_sql(dialect, inputs.dataset, table));
    if (!created) co_return fail(ExportError(created.error()));
  }
  {
    auto merged = co_await connection.execute_sql(build_merge_sql(dialect, inputs.dataset, table));
    if (!merged) co_return fail(ExportError(merged.error()));
  }
  {
    auto written = write_watermark(inputs.watermarks_dir, table, last_rowid);
    if (!written) co_return fail(std::move(written).error());
  }
  (void)lock;
  co_return static_cast<std::int64_t>(rows);
}

async::Task<std::vector<ExportResult>> export_all(ExportInputs inputs, std::vector<ExportTable> tables) {
  std::vector<ExportResult> results;
  for (ExportTable table : tables_or_all(tables)) {
    auto rows = co_await export_table(inputs, table);
    const std::string name(table_name(table));
    if (rows) {
      results.push_back({name, *rows});
    } else {
      log::warn(kExportTarget, "failed to export", {{"table", name}, {"e", rows.error().display()}});
      results.push_back({name, -1});
    }
  }
  co_return results;
}

}  // namespace tarv::exporting
