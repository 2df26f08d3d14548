// The three exported log tables and what the export needs to know of each.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/export/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::exporting {

enum class ExportTable { EvaluateLogs, SyncLogs, SyncEvaluations };

inline constexpr std::array<ExportTable, 3> kAllTables = {ExportTable::EvaluateLogs, ExportTable::SyncLogs,
                                                          ExportTable::SyncEvaluations};

// "evaluate_logs", "sync_logs", "sync_evaluations".
std::string_view table_name(ExportTable table);

// The table whose name is exactly `name`; otherwise
// ExportError::UnknownTable carrying `name`.
Expected<ExportTable, ExportError> table_from_name(std::string_view name);

// The two columns that identify a row, the MERGE's join key.
std::array<std::string_view, 2> key_columns(ExportTable table);

// The given tables, or all three in order when none are given.
std::vector<ExportTable> tables_or_all(std::span<const ExportTable> tables);

}  // namespace tarv::exporting
