/*
 * Checks two parts of the warehouse connection interface. First, that each ConnectionError
 * factory's display() puts a fixed category prefix before the detail it was given. Second, that a
 * subclass overriding only the required virtual members inherits the base class's
 * max_concurrency() default. Minimal returns fixed results, and no test here calls its query or
 * load methods.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/warehouse/connection.hpp"

namespace warehouse_connection_error_test {

using tarv::warehouse::Connection;
using tarv::warehouse::ConnectionError;

// Each factory takes only the detail text, and display() adds the category prefix. For example,
// auth turns "profiles.yml not found at x" into "authentication failed: profiles.yml not found at
// x".
TEST(ConnectionError, DisplayTexts) {
  struct Case {
    ConnectionError error;
    const char* text;
  };
  const Case cases[] = {
      {ConnectionError::unsupported("Snowflake"), "unsupported adapter type: Snowflake"},
      {ConnectionError::missing_field("keyfile"), "missing required field 'keyfile' in profile output"},
      {ConnectionError::invalid_field("job_execution_timeout_seconds"),
       "invalid value for field 'job_execution_timeout_seconds' in profile output"},
      {ConnectionError::auth("profiles.yml not found at x"), "authentication failed: profiles.yml not found at x"},
      {ConnectionError::query("query returned no rows"), "query failed: query returned no rows"},
      {ConnectionError::http("connection refused"), "http error: connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

namespace {

// The smallest client: only what the interface requires.
class Minimal : public Connection {
 public:
  // Answers every query with the JSON number 1 and ignores the SQL it is given.
  tarv::async::Task<tarv::Expected<nlohmann::json, ConnectionError>> query_scalar(std::string) const override {
    co_return nlohmann::json(1);
  }
  tarv::Expected<std::string, ConnectionError> freshness_sql(const std::string&,
                                                             const std::optional<std::string>&) const override {
    return std::string("SELECT 1");
  }
  tarv::platform::sql::Dialect sql_dialect() const override { return tarv::platform::sql::Dialect::BigQuery; }
  tarv::async::Task<tarv::Expected<void, ConnectionError>> execute_sql(std::string) const override { co_return tarv::Expected<void, ConnectionError>(); }
  tarv::async::Task<tarv::Expected<void, ConnectionError>> load_jsonl(std::string, std::string, std::filesystem::path,
                                                                      std::vector<tarv::warehouse::Column>) const override {
    // Always fails with a query error, so a caller gets an error rather than a silent success if
    // it tries to load through this client.
    co_return tarv::fail(ConnectionError::query("not here"));
  }
};

}  // namespace

TEST(Connection, NoConcurrencyLimitByDefault) {
  Minimal m;
  // Minimal does not override max_concurrency, so this reads the base class's default, nullopt,
  // which means no limit.
  EXPECT_EQ(m.max_concurrency(), std::nullopt);
  // dialect_name gives the display name of the enum value, with exactly this capitalisation.
  EXPECT_EQ(tarv::platform::sql::dialect_name(m.sql_dialect()), "BigQuery");
}

}  // namespace warehouse_connection_error_test
