/*
 * Turns connection settings into a BigQueryConfig and builds the BigQuery connection from one.
 * There are two sources: a resolved bigquery connection, and a dbt output whose keys are read as
 * texts or integers. Both accept only the "service-account" method, which needs a keyfile, and the
 * methods that use application-default credentials. Both turn the time-out from seconds into
 * milliseconds. They differ on a time-out too large for a u32: the resolved form saturates, while
 * the dbt form rejects it.
 */
#include "runtime/warehouse/bigquery/connect.hpp"

#include <algorithm>
#include <cstdint>

#include "runtime/warehouse/bigquery/connection.hpp"
#include "runtime/warehouse/dbt/output.hpp"

namespace tarv::warehouse::bigquery {

namespace yaml = platform::yaml;

namespace {

// 4294967 × 1000 = 4294967000, which is still below UINT32_MAX (4294967295); one more second would
// overflow.
constexpr std::uint64_t kMaxTimeoutSeconds = 4294967;  // the most whose milliseconds fit a u32

ConnectionError unsupported_method(const std::string& method) {
  return ConnectionError::unsupported("bigquery auth method '" + method + "'");
}

}  // namespace

Expected<BigQueryConfig, ConnectionError> config_from_resolved(
    const kind::connection::ResolvedConnection::BigQuery& resolved) {
  BigQueryConfig config;
  // A missing method counts as "oauth", so the keyfile is left unset and application-default
  // credentials are used.
  std::string method = resolved.method.value_or("oauth");
  if (method == "service-account") {
    if (!resolved.keyfile) return fail(ConnectionError::missing_field("keyfile"));
    config.keyfile = resolved.keyfile;
  } else if (method != "oauth") {
    return fail(unsupported_method(method));
  }
  config.project = resolved.project;
  config.dataset = resolved.dataset;
  config.execution_project = resolved.execution_project;
  if (resolved.timeout_seconds) {
    // The value is widened to 64 bits before it is multiplied, so the product cannot wrap. For
    // example, 5000000 s gives 5000000000 ms, which the min then cuts to 4294967295.
    std::uint64_t ms = static_cast<std::uint64_t>(*resolved.timeout_seconds) * 1000;
    config.timeout_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(ms, UINT32_MAX));
  }
  return config;
}

Expected<BigQueryConfig, ConnectionError> from_output(const dbt::AdapterConfig& output) {
  BigQueryConfig config;
  config.project = TARV_TRY(dbt::require_str(output, "project"));
  config.dataset = TARV_TRY(dbt::require_str(output, "dataset"));
  const yaml::Node* method = dbt::text_value(output, "method");
  // A method key that is absent, or not text, falls back to "oauth".
  std::string m = method ? method->text() : "oauth";
  if (m == "service-account") {
    config.keyfile = TARV_TRY(dbt::require_str(output, "keyfile"));
  } else if (m != "oauth" && m != "oauth-secrets") {
    return fail(unsupported_method(m));
  }
  if (const yaml::Node* t = dbt::value_at(output, "job_execution_timeout_seconds");
      t && t->type() == yaml::Type::Int && !t->negative()) {
    if (t->magnitude() > kMaxTimeoutSeconds) {
      return fail(ConnectionError::invalid_field("job_execution_timeout_seconds"));
    }
    // The bound checked above keeps this product within a u32.
    config.timeout_ms = static_cast<std::uint32_t>(t->magnitude() * 1000);
  }
  if (const yaml::Node* e = dbt::text_value(output, "execution_project")) config.execution_project = e->text();
  return config;
}

std::unique_ptr<Connection> connect(BigQueryConfig config) {
  // Each connection gets its own HTTP client, whose answers are capped at kMaxAnswerBytes.
  return std::make_unique<BigQueryConnection>(std::move(config),
                                       platform::http::Client(platform::http::ClientOptions{.max_body_bytes = kMaxAnswerBytes}));
}

}  // namespace tarv::warehouse::bigquery
