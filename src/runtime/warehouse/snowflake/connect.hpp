// The Snowflake branch of connecting: settings from a dbt target of type
// "snowflake", and the client made from settings.
#pragma once

#include <memory>

#include "runtime/warehouse/connection.hpp"
#include "runtime/warehouse/dbt/profiles.hpp"
#include "runtime/warehouse/snowflake/config.hpp"

namespace tarv::warehouse::snowflake {

// Keys in this order: account, user, database, schema, warehouse
// (required texts), role (text or none), private_key_path (required
// text). A required key absent or not text is MissingField with the key.
Expected<SnowflakeConfig, ConnectionError> from_output(const dbt::AdapterConfig& output);

// A new client with its own HTTP client; nothing is checked or sent yet.
std::unique_ptr<Connection> connect(SnowflakeConfig config);

}  // namespace tarv::warehouse::snowflake
