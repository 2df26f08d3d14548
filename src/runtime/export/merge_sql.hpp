// The warehouse statements of an export, per SQL dialect: creating the
// target table when it is missing, and the insert-only MERGE of the
// staging rows into it. Target: the table of the dataset named like the
// log table; staging: "_staging_" followed by that name.
#pragma once

#include <string>
#include <string_view>

#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/platform/sql/dialect.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::exporting {

// Dataset names are ASCII letters, digits and underscores (BigQuery's own
// rule), so that they go into statements unquoted-safe in every dialect.
// Anything else (also the empty name) is refused before any SQL is sent.
Expected<void, ExportError> check_dataset_name(std::string_view dataset);

// "_staging_{table}".
std::string staging_table(ExportTable table);

// Creates the target table with the staging table's columns and no rows,
// unless it exists.
std::string build_create_target_sql(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table);

// Inserts every staging row whose key pair is not yet in the target;
// target rows stay as they are. BigQuery (and any dialect but DuckDB):
//   MERGE `d.t` T USING `d._staging_t` S ON T.`k1` = S.`k1` AND T.`k2` = S.`k2`
//   WHEN NOT MATCHED THEN INSERT ROW
// DuckDB, which has no INSERT ROW: an INSERT ... BY NAME of the staging
// rows without a match in the target.
std::string build_merge_sql(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table);

}  // namespace tarv::exporting
