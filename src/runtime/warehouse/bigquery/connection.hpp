// The BigQuery client over its REST interface. Every operation obtains a
// fresh access token (auth.hpp) and then talks to the service; a job
// that the service reports as not yet complete is polled until it
// completes, so a statement or load never counts as done before it is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/http/client.hpp"
#include "runtime/warehouse/bigquery/config.hpp"
#include "runtime/warehouse/connection.hpp"

namespace tarv::warehouse::bigquery {

// The REST endpoint the request paths are appended to.
inline constexpr std::string_view kBigQueryUrl = "https://bigquery.googleapis.com";

// How an incomplete job is waited for: the pause between two polls. The
// configured timeout_ms (when present) bounds the whole wait. A load job
// that is given up on is cancelled and its end waited for, at most
// `cancel_wait`.
struct PollSettings {
  std::chrono::milliseconds interval{std::chrono::seconds(1)};
  std::chrono::milliseconds cancel_wait{std::chrono::seconds(10)};
};

class BigQueryConnection : public Connection {
 public:
  explicit BigQueryConnection(BigQueryConfig config, platform::http::Client client = {}, PollSettings poll = {})
      : config_(std::move(config)), client_(std::move(client)), poll_(poll) {}

  const BigQueryConfig& config() const { return config_; }
  // execution_project, else project: the project jobs run in.
  const std::string& job_project() const { return config_.execution_project ? *config_.execution_project : config_.project; }

  // A new access token: from the key file when one is configured (the
  // ADC file is then never read), else from the ADC file.
  async::Task<Expected<std::string, ConnectionError>> access_token() const;

  async::Task<Expected<nlohmann::json, ConnectionError>> query_scalar(std::string sql) const override;
  Expected<std::string, ConnectionError> freshness_sql(const std::string& table,
                                                       const std::optional<std::string>& column) const override;
  platform::sql::Dialect sql_dialect() const override { return platform::sql::Dialect::BigQuery; }
  async::Task<Expected<void, ConnectionError>> execute_sql(std::string sql) const override;
  // One load job, polled until done. When the wait ends before the job
  // (the time-out, a failed poll, or a stop: the awaiting coroutine is
  // cancelled), the job is cancelled (jobs.cancel) and polled until it
  // has ended, at most `cancel_wait`, so that a job that still completes
  // has made its table before the caller goes on (to drop it); then the
  // failure is returned, or the stop rethrown.
  async::Task<Expected<void, ConnectionError>> load_jsonl(std::string dataset, std::string table,
                                                          std::filesystem::path path,
                                                          std::vector<Column> columns) const override;

 private:
  BigQueryConfig config_;
  platform::http::Client client_;
  PollSettings poll_;
};

// The query request body: query, useLegacySql (false), defaultDataset
// (project and dataset), timeoutMs only when configured. Compact.
std::string query_request_body(const BigQueryConfig& config, const std::string& sql);

// The load configuration (first part of a load request), keys ascending:
// the destination table, replaced, with an explicit schema of the given
// columns (all NULLABLE) in their order; the service detects nothing.
std::string load_configuration(const std::string& project, const std::string& dataset, const std::string& table,
                               const std::vector<Column>& columns);

}  // namespace tarv::warehouse::bigquery
