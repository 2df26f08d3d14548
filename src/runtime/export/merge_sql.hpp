// The warehouse statements of an export, per SQL dialect: creating the
// target table when it is missing, the insert-only MERGE of the staging
// rows into it, and dropping the staging table afterwards. Target: the
// table of the dataset named like the log table; staging: a table of the
// export call's own (see staging_table).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/platform/sql/dialect.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/warehouse/column.hpp"

namespace tarv::exporting {

// Dataset names are ASCII letters, digits and underscores (BigQuery's own
// rule), so that they go into statements unquoted-safe in every dialect.
// Anything else (also the empty name) is refused before any SQL is sent.
Expected<void, ExportError> check_dataset_name(std::string_view dataset);

// "_staging_{table}_t{UTC time of `now` as YYYYMMDDHHMMSS}_{16 random
// lowercase hex digits}": a new name for every call, so that exports
// from several hosts into one dataset never load into, merge from or
// drop each other's staging rows, which tells when it was made. Letters,
// digits and underscores only, a valid table name in every dialect.
std::string staging_table(ExportTable table, std::chrono::system_clock::time_point now);

// The name that every staging table of `table` made before the second
// of `time` sorts below (and every later one does not): the names' fixed
// prefix and time stamp.
std::string staging_cutoff(ExportTable table, std::chrono::system_clock::time_point time);

// Whether `name` has the shape of a staging table of `table`.
bool is_staging_name(ExportTable table, std::string_view name);

// The staging tables of `table` in the dataset whose names sort below
// `cutoff` (see staging_cutoff), at most `limit` of them in name order
// (oldest first), as one text of names joined by commas; NULL when there
// are none.
std::string build_list_staging_sql(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table,
                                   std::string_view cutoff, int limit);

// Creates the target table with the staging table's columns and no rows,
// unless it exists.
std::string build_create_target_sql(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table,
                                    std::string_view staging);

// Drops the staging table when it exists.
std::string build_drop_staging_sql(platform::sql::Dialect dialect, std::string_view dataset,
                                   std::string_view staging);

// Inserts every staging row whose key pair is not yet in the target;
// target rows stay as they are. BigQuery (and any dialect but DuckDB):
//   MERGE `d.t` T USING `d.{staging}` S ON T.`k1` = S.`k1` AND T.`k2` = S.`k2`
//   WHEN NOT MATCHED THEN INSERT ROW
// DuckDB, which has no INSERT ROW: an INSERT ... BY NAME of the staging
// rows without a match in the target.
std::string build_merge_sql(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table,
                            std::string_view staging);

// The statements that create the missing target table (as
// build_create_target_sql) and merge into it (as build_merge_sql), in
// order: one text holding both for DuckDB, whose every statement is a run
// of its tool; two for any other dialect.
std::vector<std::string> build_create_and_merge_sql(platform::sql::Dialect dialect, std::string_view dataset,
                                                    ExportTable table, std::string_view staging);

// A query of the target table's columns and their types as the
// warehouse names them. Its one value is a text holding a JSON array of
// {"name": ..., "type": ...} objects in the table's column order, or null
// (or the text "null") when the table does not exist.
std::string build_target_columns_sql(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table);

// A column of the target table, as build_target_columns_sql gives it.
struct TargetColumn {
  std::string name;
  std::string type;

  bool operator==(const TargetColumn&) const = default;
};

// The columns in the value of build_target_columns_sql's query; none when
// the table does not exist. Anything else is ExportError::Json.
Expected<std::vector<TargetColumn>, ExportError> read_target_columns(const nlohmann::json& value);

// The merge of build_merge_sql into a target table that holds a column
// under another type than the staging table's `columns` (as a table made
// from the types an earlier version inferred from one batch of rows: JSON
// for a column whose first rows were all null, TIMESTAMP for times): the
// staging values are converted on the way in, to_json/TO_JSON into a JSON
// column (so a text is always a JSON string, whatever it holds) and CAST
// to the target's type into any other, and the columns are named (target
// columns the staging table lacks stay null). Nothing when every column
// has its staging type, or there is no target table. A column the target
// lacks, or a type whose name is not plain (letters, digits, '_', blanks,
// parentheses and commas), is an error naming the column and what to do.
Expected<std::optional<std::string>, ExportError> build_converting_merge_sql(
    platform::sql::Dialect dialect, std::string_view dataset, ExportTable table, std::string_view staging,
    const std::vector<warehouse::Column>& columns, const std::vector<TargetColumn>& target);

// After a failed converting merge: a query whose one value is the name of
// the first of `columns` that the merge CASTs into the target's type and
// of which some staging value does not convert to it (a text in a column
// an earlier version typed DATE or TIMESTAMP), or the empty text when
// every value converts. Nothing when the merge CASTs no column.
std::optional<std::string> build_unfillable_column_sql(platform::sql::Dialect dialect, std::string_view dataset,
                                                       std::string_view staging,
                                                       const std::vector<warehouse::Column>& columns,
                                                       const std::vector<TargetColumn>& target);

// The failure of a target column of type `target_type` that cannot hold
// every value of `column`: it names the column and the statement that
// gives the column the staging type.
ExportError unfillable_column(platform::sql::Dialect dialect, std::string_view dataset, ExportTable table,
                              const warehouse::Column& column, std::string_view target_type);

}  // namespace tarv::exporting
