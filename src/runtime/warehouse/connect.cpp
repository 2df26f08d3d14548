// Connecting: a resolved connection becomes a live client. Nothing is
// opened or started here; the first operation does.
#include "runtime/warehouse/connect.hpp"

#include <type_traits>
#include <variant>

#include "runtime/kind/connection/resolved.hpp"
#include "runtime/warehouse/bigquery/connect.hpp"
#include "runtime/warehouse/dbt/connect.hpp"
#include "runtime/warehouse/duckdb/connection.hpp"
#include "runtime/warehouse/snowflake/connect.hpp"

namespace tarv::warehouse {

namespace {

using kind::connection::ResolvedConnection;

using Connected = Expected<std::unique_ptr<Connection>, ConnectionError>;

Connected connect_duckdb(const ResolvedConnection::DuckDb& c) {
  // The path is used as given; the tool reports a bad one at first use.
  return std::unique_ptr<Connection>(std::make_unique<duckdb::DuckDbConnection>(c.path));
}

Connected connect_bigquery(const ResolvedConnection::BigQuery& c) {
  auto config = TARV_TRY(bigquery::config_from_resolved(c));
  return bigquery::connect(std::move(config));
}

// The settings are copied as they stand; the first request checks them.
Connected connect_snowflake(const ResolvedConnection::Snowflake& c) {
  return snowflake::connect(
      snowflake::SnowflakeConfig{c.account, c.user, c.database, c.schema, c.warehouse, c.role, c.private_key_path});
}

}  // namespace

Expected<std::unique_ptr<Connection>, ConnectionError> connect(const ResolvedConnection& connection) {
  return std::visit(
      [](const auto& c) -> Connected {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, ResolvedConnection::DuckDb>) {
          return connect_duckdb(c);
        } else if constexpr (std::is_same_v<T, ResolvedConnection::BigQuery>) {
          return connect_bigquery(c);
        } else if constexpr (std::is_same_v<T, ResolvedConnection::Snowflake>) {
          return connect_snowflake(c);
        } else {
          return dbt::connect(c);
        }
      },
      connection.value);
}

}  // namespace tarv::warehouse
