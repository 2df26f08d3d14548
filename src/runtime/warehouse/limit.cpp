/*
 * Finds the concurrency limit of a resolved connection from its type, connecting only for dbt.
 */
#include "runtime/warehouse/limit.hpp"

#include "runtime/kind/connection/resolved.hpp"
#include "runtime/warehouse/connect.hpp"

namespace tarv::warehouse {

std::optional<std::uint32_t> concurrency_limit(const kind::connection::ResolvedConnection& connection) {
  const auto type = connection.type();
  if (type == "duckdb") return 1;
  if (type != "dbt") return std::nullopt;
  // A dbt profile that fails to open gives no limit, not an error.
  auto client = connect(connection);
  if (!client) return std::nullopt;
  return (*client)->max_concurrency();
}

}  // namespace tarv::warehouse
