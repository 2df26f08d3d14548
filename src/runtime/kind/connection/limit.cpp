/*
 * Gives a connection's concurrency cap: duckdb is held to 1, dbt asks a freshly built client, and
 * every other type reports no limit.
 */
#include "runtime/kind/connection/limit.hpp"

namespace tarv::kind::connection {

std::optional<std::uint32_t> concurrency_limit(const ResolvedConnection& connection) {
  const auto type = connection.type();
  if (type == "duckdb") return 1;
  if (type != "dbt") return std::nullopt;
  auto client = connection.connect();
  // A dbt connection whose client cannot be built reports no limit rather than an error.
  if (!client) return std::nullopt;
  return (*client)->max_concurrency();
}

}  // namespace tarv::kind::connection
