// The dbt branch of connecting: the profiles file is read anew, the
// profile's target picked, and its adapter output mapped onto the
// settings of a DuckDB, Snowflake or BigQuery client.
#pragma once

#include <memory>

#include "runtime/kind/connection/resolved.hpp"
#include "runtime/warehouse/connection.hpp"
#include "runtime/warehouse/dbt/profiles.hpp"

namespace tarv::warehouse::dbt {

// `profilesDir`/profiles.yml (as given: no "~" or variable expansion), or
// the default profiles file. Load and resolve failures are Auth carrying
// the profile error's text.
Expected<std::unique_ptr<Connection>, ConnectionError> connect(
    const kind::connection::ResolvedConnection::Dbt& connection);

// The client of one adapter output, by its exact `type`: "duckdb",
// "snowflake" or "bigquery"; any other type is Unsupported.
Expected<std::unique_ptr<Connection>, ConnectionError> connect_output(const AdapterConfig& output);

}  // namespace tarv::warehouse::dbt
