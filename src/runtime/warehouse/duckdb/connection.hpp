// The DuckDB client: every operation runs the duckdb command-line tool
// once, as a child process given the database path and the SQL text as
// arguments (the SQL as the value of -c). No database library is linked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/warehouse/connection.hpp"

namespace tarv::warehouse::duckdb {

class DuckDbConnection : public Connection {
 public:
  // `path` is used as given: relative paths resolve against the current
  // directory when the tool opens them.
  explicit DuckDbConnection(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  async::Task<Expected<nlohmann::json, ConnectionError>> query_scalar(std::string sql) const override;
  Expected<std::string, ConnectionError> freshness_sql(const std::string& table,
                                                       const std::optional<std::string>& column) const override;
  platform::sql::Dialect sql_dialect() const override { return platform::sql::Dialect::DuckDb; }
  async::Task<Expected<void, ConnectionError>> execute_sql(std::string sql) const override;
  std::optional<std::uint32_t> max_concurrency() const override { return 1; }
  // CREATE OR REPLACE TABLE target AS SELECT * FROM read_json(file, with
  // the columns named and typed): the rows' own values never decide a type.
  async::Task<Expected<void, ConnectionError>> load_jsonl(std::string dataset, std::string table,
                                                          std::filesystem::path path,
                                                          std::vector<Column> columns) const override;

  // Runs the tool: `duckdb <path> [-json] -bail -c <sql>` (a path
  // beginning with "-" given as "./<path>"), standard input the null
  // device. Yields its standard output (decoded as UTF-8, invalid
  // sequences replaced) when it exits with status 0; otherwise its
  // standard error as a Query error (its first and last 32 KiB when it is
  // longer). Output past 64 MiB stops the tool (its process group is
  // killed) and fails the query. A run refused because another
  // process holds the database file's lock is tried again, with pauses
  // growing from 50 ms to 1 s, for up to 30 s before that error is given.
  async::Task<Expected<std::string, ConnectionError>> run_cli(std::string sql, bool json) const;

 private:
  std::string path_;
};

// The scalar rule of query_scalar applied to the tool's -json output:
// the first row's member whose name sorts first byte-wise. The output is
// checked to be an array of row objects as it is read; only the first
// row is kept.
Expected<nlohmann::json, ConnectionError> first_scalar(const std::string& output);

}  // namespace tarv::warehouse::duckdb
