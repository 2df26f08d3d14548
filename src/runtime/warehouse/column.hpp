// The columns of a table a warehouse client loads, and their types in each
// warehouse's own words.
#pragma once

#include <string>
#include <string_view>

#include "runtime/platform/sql/dialect.hpp"

namespace tarv::warehouse {

enum class ColumnType { Text, Integer, Real };

// One column of a loaded table.
struct Column {
  std::string name;
  ColumnType type = ColumnType::Text;

  bool operator==(const Column&) const = default;
};

// The type's name in the dialect: VARCHAR, BIGINT, DOUBLE in DuckDB;
// STRING, INT64, FLOAT64 in BigQuery and any other dialect.
std::string_view column_type_name(platform::sql::Dialect dialect, ColumnType type);

}  // namespace tarv::warehouse
