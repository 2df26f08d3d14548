// The warehouse interface: every client (DuckDB, BigQuery, Snowflake)
// implements Connection, and all of them, and connecting, report
// ConnectionError.
//
// A connection is one heap object owned by whoever connected; it keeps
// no state between operations, so one connection may run several at
// once unless its user limits that with max_concurrency(). An
// asynchronous operation borrows the connection (its arguments are taken
// by value) until it completes, may resume on any worker thread and does
// nothing until awaited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/async/awaitable.hpp"
#include "runtime/platform/sql/dialect.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/warehouse/column.hpp"
#include "runtime/warehouse/error.hpp"

namespace tarv::warehouse {

// The size limit of one answer of a warehouse's HTTP API (a page of query
// results can be large; a runaway answer still ends with an error).
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{256} << 20;

// The operations in dispatch order: query_scalar, freshness_sql,
// sql_dialect, execute_sql, max_concurrency, load_jsonl.
class Connection {
 public:
  virtual ~Connection() = default;
  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one read-only query and yields the first value of its first row.
  virtual async::Task<Expected<nlohmann::json, ConnectionError>> query_scalar(std::string sql) const = 0;

  // SQL whose single result value is the table's last-update time.
  // Pure: no I/O.
  virtual Expected<std::string, ConnectionError> freshness_sql(const std::string& table,
                                                               const std::optional<std::string>& column) const = 0;

  // The dialect this warehouse's SQL is parsed in.
  virtual platform::sql::Dialect sql_dialect() const = 0;

  // Runs one statement; result rows are ignored.
  virtual async::Task<Expected<void, ConnectionError>> execute_sql(std::string sql) const = 0;

  // The most operations to run at once on this connection; none means no
  // limit (the default).
  virtual std::optional<std::uint32_t> max_concurrency() const { return std::nullopt; }

  // Replaces table `table` of `dataset` with the rows of the
  // newline-delimited JSON file at `path`. The table gets exactly the
  // given columns with their types, whatever the rows hold (a member that
  // is no column is ignored, a column a row lacks is NULL): its types are
  // never inferred from the rows. At least one column must be given.
  // However it ends (done, failed or cancelled), it leaves no work running
  // that could still make or fill the table, as far as a bounded wait
  // allows: a caller that drops the table afterwards finds it as it will
  // stay.
  virtual async::Task<Expected<void, ConnectionError>> load_jsonl(std::string dataset, std::string table,
                                                                  std::filesystem::path path,
                                                                  std::vector<Column> columns) const = 0;
};

}  // namespace tarv::warehouse
