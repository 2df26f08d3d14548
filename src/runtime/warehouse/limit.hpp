// How many operations may run at once on one connection.
#pragma once

#include <cstdint>
#include <optional>

namespace tarv::kind::connection { struct ResolvedConnection; }

namespace tarv::warehouse {

// DuckDB: 1 (its database file takes one process at a time), known
// without connecting. dbt: the limit of the client its profile opens
// (connecting is a blocking call that reads the profiles file); none when
// the profile does not open. BigQuery and Snowflake: none.
std::optional<std::uint32_t> concurrency_limit(const kind::connection::ResolvedConnection& connection);

}  // namespace tarv::warehouse
