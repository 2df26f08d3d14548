/*
 * Gives each column type its SQL type name: the DuckDB name when the dialect is DuckDB, the
 * BigQuery name for every other dialect.
 */
#include "runtime/warehouse/column.hpp"

namespace tarv::warehouse {

std::string_view column_type_name(platform::sql::Dialect dialect, ColumnType type) {
  const bool duckdb = dialect == platform::sql::Dialect::DuckDb;
  switch (type) {
    case ColumnType::Text: return duckdb ? "VARCHAR" : "STRING";
    case ColumnType::Integer: return duckdb ? "BIGINT" : "INT64";
    case ColumnType::Real: return duckdb ? "DOUBLE" : "FLOAT64";
  }
  // Reached only by a value outside the three enumerators, which gets the text type.
  return duckdb ? "VARCHAR" : "STRING";
}

}  // namespace tarv::warehouse
