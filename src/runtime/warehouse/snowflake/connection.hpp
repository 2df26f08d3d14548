// The Snowflake client: one request to the SQL API (statements endpoint,
// API version 2) per statement, each signed with a fresh key-pair JSON
// Web Token. Nothing survives between operations: the key file is read
// and a token signed again for every statement.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/platform/http/client.hpp"
#include "runtime/warehouse/connection.hpp"
#include "runtime/warehouse/snowflake/config.hpp"

namespace tarv::warehouse::snowflake {

// The domain under which Snowflake serves account hosts.
inline constexpr std::string_view kAccountDomain = "snowflakecomputing.com";

// The parts of a statement answer that are read; absent and null alike.
struct StatementResponse {
  std::optional<std::string> code;
  std::optional<std::string> message;  // as execute_statement gives it: quoted as data, bounded
  std::optional<std::vector<std::vector<nlohmann::json>>> data;
};

class SnowflakeConnection : public Connection {
 public:
  SnowflakeConnection(SnowflakeConfig config, platform::http::Client client)
      : config_(std::move(config)), client_(std::move(client)) {}

  const SnowflakeConfig& config() const { return config_; }

  async::Task<Expected<nlohmann::json, ConnectionError>> query_scalar(std::string sql) const override;
  Expected<std::string, ConnectionError> freshness_sql(const std::string& table,
                                                       const std::optional<std::string>& column) const override;
  platform::sql::Dialect sql_dialect() const override { return platform::sql::Dialect::Snowflake; }
  async::Task<Expected<void, ConnectionError>> execute_sql(std::string sql) const override;
  async::Task<Expected<void, ConnectionError>> load_jsonl(std::string dataset, std::string table,
                                                          std::filesystem::path path,
                                                          std::vector<Column> columns) const override;

  // The common body of query_scalar and execute_sql: one signed request.
  async::Task<Expected<StatementResponse, ConnectionError>> execute_statement(std::string sql) const;

 private:
  SnowflakeConfig config_;
  platform::http::Client client_;
};

// The JSON body of one statement request, keys in the order sent.
nlohmann::ordered_json statement_request(const SnowflakeConfig& config, const std::string& sql);

// The account as used in token claims: upper case, dots as hyphens.
std::string normalized_account(std::string_view account);

// Whether the account text can stand as the first labels of a host name:
// letters, digits, "-" and "_" in non-empty dot-separated labels.
bool valid_account(std::string_view account);

// The signed token's claims: iss, sub, iat, exp (iat + 60), in that order.
nlohmann::ordered_json jwt_claims(const SnowflakeConfig& config, const std::string& fingerprint,
                                  std::uint64_t now_seconds);

// Reads a statement answer: a JSON object whose code, message and data
// have the documented shapes (null counts as absent).
Expected<StatementResponse, platform::http::HttpError> parse_statement_response(
    const platform::http::Response& response);

}  // namespace tarv::warehouse::snowflake
