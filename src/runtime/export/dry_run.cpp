/*
 * Counts, per export table, the rows beyond its stored watermark, without extracting or sending
 * anything. dry_run_all opens the log store, reads each table's watermark through the same helper
 * the export uses, and runs COUNT queries with that row id bound; for sync_logs a second count
 * keeps only rows naming a stdout or stderr file. Results follow the table order and to_json
 * renders each.
 */
#include "runtime/export/dry_run.hpp"

#include <nlohmann/json.hpp>

#include "runtime/export/watermark.hpp"
#include "runtime/log/store.hpp"

namespace tarv::exporting {

namespace {

// The single value of a COUNT query with the watermark bound to ?1.
Expected<std::int64_t, ExportError> count_after(platform::sqlite::Database& db, const std::string& sql,
                                                std::int64_t watermark) {
  auto stmt = db.prepare(sql);
  if (!stmt) return fail(ExportError::log_sqlite(stmt.error()));
  if (auto bound = stmt->bind_int64(1, watermark); !bound) return fail(ExportError::log_sqlite(bound.error()));
  auto row = stmt->step();
  if (!row) return fail(ExportError::log_sqlite(row.error()));
  // A COUNT(*) without grouping yields one row; this branch only covers a statement that returns
  // none.
  if (!*row) return std::int64_t{0};
  return stmt->column_int64(0);
}

}  // namespace

platform::json::Ordered to_json(const DryRunResult& result) {
  platform::json::Ordered o = platform::json::Ordered::object();
  o["table"] = result.table;
  o["count"] = result.count;
  // Written only when set, so only the sync_logs entry carries the key.
  if (result.file_count) o["file_count"] = *result.file_count;
  return o;
}

Expected<std::vector<DryRunResult>, ExportError> dry_run_all(const std::filesystem::path& db_path,
                                                             const std::filesystem::path& logs_dir,
                                                             const std::filesystem::path& watermarks_dir,
                                                             std::span<const ExportTable> tables) {
  auto store = TARV_TRY(log::LogStore::open(db_path, logs_dir));
  std::vector<DryRunResult> out;
  for (ExportTable table : tables_or_all(tables)) {
    // Only last_rowid is used: rows with a greater rowid are the ones an export would send.
    const std::int64_t watermark = TARV_TRY(read_watermark_for(store.database(), watermarks_dir, table)).last_rowid;
    DryRunResult result;
    result.table = std::string(table_name(table));
    // The table name comes from table_name and is spliced into the SQL, while the watermark is
    // bound as ?1.
    result.count =
        TARV_TRY(count_after(store.database(), "SELECT COUNT(*) FROM " + result.table + " WHERE rowid > ?1", watermark));
    if (table == ExportTable::SyncLogs) {
      result.file_count = TARV_TRY(count_after(store.database(),
                                               "SELECT COUNT(*) FROM sync_logs\n"
                                               "WHERE rowid > ?1\n"
                                               "AND (stdout_path IS NOT NULL OR stderr_path IS NOT NULL)",
                                               watermark));
    }
    out.push_back(std::move(result));
  }
  return out;
}

}  // namespace tarv::exporting
