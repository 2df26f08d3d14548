/*
 * Maps each ExportTable to its log table name and its two key columns, and parses a name back to
 * the enum.
 */
#include "runtime/export/table.hpp"

namespace tarv::exporting {

std::string_view table_name(ExportTable table) {
  switch (table) {
    case ExportTable::EvaluateLogs: return "evaluate_logs";
    case ExportTable::SyncLogs: return "sync_logs";
    case ExportTable::SyncEvaluations: return "sync_evaluations";
  }
  // Reached only by a value outside the enum's three members.
  return "evaluate_logs";
}

Expected<ExportTable, ExportError> table_from_name(std::string_view name) {
  // A linear search over the three tables; the comparison is exact and case-sensitive, so
  // "Sync_Logs" is unknown.
  for (ExportTable t : kAllTables) {
    if (table_name(t) == name) return t;
  }
  return fail(ExportError::unknown_table(std::string(name)));
}

std::array<std::string_view, 2> key_columns(ExportTable table) {
  switch (table) {
    case ExportTable::EvaluateLogs: return {"evaluation_id", "condition_name"};
    case ExportTable::SyncLogs: return {"execution_id", "stage"};
    case ExportTable::SyncEvaluations: return {"execution_id", "evaluation_id"};
  }
  // An out-of-range enum value gets two empty column names.
  return {"", ""};
}

std::vector<ExportTable> tables_or_all(std::span<const ExportTable> tables) {
  if (tables.empty()) return {kAllTables.begin(), kAllTables.end()};
  return {tables.begin(), tables.end()};
}

}  // namespace tarv::exporting
