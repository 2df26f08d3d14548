// The BigQuery branch of connecting: settings from a resolved bigquery
// connection or from a dbt target of type "bigquery", and the client
// made from them.
#pragma once

#include <memory>

#include "runtime/kind/connection/resolved.hpp"
#include "runtime/warehouse/bigquery/config.hpp"
#include "runtime/warehouse/connection.hpp"
#include "runtime/warehouse/dbt/profiles.hpp"

namespace tarv::warehouse::bigquery {

// Method "oauth" (also when absent) uses application-default
// credentials, ignoring any keyfile; "service-account" needs the keyfile
// (MissingField "keyfile"); any other is Unsupported "bigquery auth
// method '{}'". The time-out becomes milliseconds, saturating at the
// largest u32.
Expected<BigQueryConfig, ConnectionError> config_from_resolved(
    const kind::connection::ResolvedConnection::BigQuery& resolved);

// Keys in this order: project, dataset (required texts), method (absent
// or not text: "oauth"; "oauth" and "oauth-secrets" use application-default
// credentials; "service-account" reads keyfile, a required text),
// job_execution_timeout_seconds (only a non-negative integer counts;
// above 4294967 it is InvalidField), execution_project (text or none).
Expected<BigQueryConfig, ConnectionError> from_output(const dbt::AdapterConfig& output);

// A new client with its own HTTP client.
std::unique_ptr<Connection> connect(BigQueryConfig config);

}  // namespace tarv::warehouse::bigquery
