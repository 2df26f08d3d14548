/*
 * Reads Snowflake settings from a dbt target's adapter output and makes a client from them. Each
 * required key is read in turn, and the first one that fails stops the build with its error.
 */
#include "runtime/warehouse/snowflake/connect.hpp"

#include "runtime/warehouse/dbt/output.hpp"
#include "runtime/warehouse/snowflake/connection.hpp"

namespace tarv::warehouse::snowflake {

Expected<SnowflakeConfig, ConnectionError> from_output(const dbt::AdapterConfig& output) {
  SnowflakeConfig config;
  config.account = TARV_TRY(dbt::require_str(output, "account"));
  config.user = TARV_TRY(dbt::require_str(output, "user"));
  config.database = TARV_TRY(dbt::require_str(output, "database"));
  config.schema = TARV_TRY(dbt::require_str(output, "schema"));
  config.warehouse = TARV_TRY(dbt::require_str(output, "warehouse"));
  // role is optional: a null result from text_value leaves it unset instead of failing.
  if (const auto* role = dbt::text_value(output, "role")) config.role = role->text();
  config.private_key_path = TARV_TRY(dbt::require_str(output, "private_key_path"));
  return config;
}

std::unique_ptr<Connection> connect(SnowflakeConfig config) {
  // The HTTP client caps each answer body at kMaxAnswerBytes.
  return std::make_unique<SnowflakeConnection>(std::move(config),
                                       platform::http::Client(platform::http::ClientOptions{.max_body_bytes = kMaxAnswerBytes}));
}

}  // namespace tarv::warehouse::snowflake
