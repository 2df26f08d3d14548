// The BigQuery branch of connecting: settings from a resolved bigquery
// connection or from a dbt target of type "bigquery", and the client
// made from them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/kind/connection/bigquery/config.hpp"
#include "runtime/kind/connection/connection.hpp"
#include "runtime/kind/connection/resolved.hpp"
#include "runtime/platform/yaml/node.hpp"

namespace tarv::kind::connection::bigquery {

// Method "oauth" (also when absent) uses application-default
// credentials, ignoring any keyfile; "service-account" needs the keyfile
// (MissingField "keyfile"); any other is Unsupported "bigquery auth
// method '{}'". The time-out becomes milliseconds, saturating at the
// largest u32.
Expected<BigQueryConfig, ConnectionError> config_from_resolved(const ResolvedConnection::BigQuery& resolved);

// A dbt adapter output: the value under a key (tags already looked
// through), or nullptr when the key is absent.
using AdapterLookup = std::function<const platform::yaml::Node*(std::string_view key)>;

// Keys in this order: project, dataset (required texts), method (absent
// or not text: "oauth"; "oauth" and "oauth-secrets" use application-default
// credentials; "service-account" reads keyfile, a required text),
// job_execution_timeout_seconds (only a non-negative integer counts;
// above 4294967 it is InvalidField), execution_project (text or none).
Expected<BigQueryConfig, ConnectionError> from_output(const AdapterLookup& output);

// A new client with its own HTTP client.
std::unique_ptr<Connection> connect(BigQueryConfig config);

}  // namespace tarv::kind::connection::bigquery
