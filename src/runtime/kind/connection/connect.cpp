// ResolvedConnection::connect: a resolved connection becomes a live
// client. Nothing is opened or started here; the first operation does.
#include <memory>
#include <type_traits>

#include "runtime/kind/connection/bigquery/connect.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/dbt/connect.hpp"
#include "runtime/kind/connection/duckdb/connection.hpp"
#include "runtime/kind/connection/snowflake/connect.hpp"
#include "runtime/kind/connection/resolved.hpp"

namespace tarv::kind::connection {

namespace {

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

Expected<std::unique_ptr<Connection>, ConnectionError> ResolvedConnection::connect() const {
  return std::visit(
      [](const auto& c) -> Connected {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, DuckDb>) {
          return connect_duckdb(c);
        } else if constexpr (std::is_same_v<T, BigQuery>) {
          return connect_bigquery(c);
        } else if constexpr (std::is_same_v<T, Snowflake>) {
          return connect_snowflake(c);
        } else {
          return dbt::connect(c);
        }
      },
      value);
}

}  // namespace tarv::kind::connection
