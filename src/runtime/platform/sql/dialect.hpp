// The SQL dialects the engine reads queries in: one per warehouse.
// Connections answer theirs; the read-only check of SQL conditions
// parses by it.
#pragma once

#include <string_view>

namespace tarv::platform::sql {

enum class Dialect { Snowflake, BigQuery, DuckDb };

// "Snowflake", "BigQuery" or "DuckDB".
constexpr std::string_view dialect_name(Dialect d) {
  switch (d) {
    case Dialect::Snowflake:
      return "Snowflake";
    case Dialect::BigQuery:
      return "BigQuery";
    case Dialect::DuckDb:
      return "DuckDB";
  }
  return "";
}

}  // namespace tarv::platform::sql
