#include "runtime/warehouse/duckdb/connection.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/platform/process/process.hpp"
#include "runtime/platform/sql/quote.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::warehouse::duckdb {

namespace process = platform::process;

namespace {

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// nlohmann's messages start with "[json.exception.parse_error.101] ".
std::string reader_message(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    auto close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return m;
}

// Another process with the database file open (a second server, an
// export, evaluate_all) makes the tool fail at once with this text; the
// run is tried again after a pause, the pauses growing from
// kFirstLockPause to kLongestLockPause, until kLockWaitLimit has passed.
constexpr std::string_view kLockConflict = "Could not set lock on file";
constexpr std::chrono::milliseconds kFirstLockPause{50};
constexpr std::chrono::milliseconds kLongestLockPause{1000};
constexpr std::chrono::seconds kLockWaitLimit{30};

// What is read of the tool's output: no condition, freshness, status or
// export query comes near it (each yields one small value, or nothing).
// Past it the tool is killed and the query fails; the evaluation's memory
// stays near it, as the output is neither copied nor parsed into a tree.
constexpr std::size_t kOutputBound = std::size_t{64} << 20;
// What is kept of its standard error, for the error text: the first and
// the last half of it.
constexpr std::size_t kErrorTextLimit = std::size_t{64} << 10;

bool lock_conflict(const std::string& standard_error) {
  return standard_error.find(kLockConflict) != std::string::npos;
}

// A relative database path beginning with "-" would read as an option;
// "./" in front names the same file.
std::string tool_path_argument(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

ConnectionError parse_failure(const std::string& message) {
  return ConnectionError::query("failed to parse JSON output: " + message);
}

std::string quoted_name(std::string_view name) { return platform::sql::quoted_name(platform::sql::Dialect::DuckDb, name); }
std::string quoted_text(std::string_view text) { return platform::sql::quoted_text(platform::sql::Dialect::DuckDb, text); }

}  // namespace

namespace {

// Reads the tool's -json output as it is parsed, without building its
// rows: it must be one array of objects, and only the first object is
// kept (its members in nlohmann's order, sorted by name; of a name given
// twice the last value).
class FirstRow final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The first row, once parsing succeeded; absent when there was none.
  std::optional<nlohmann::json>& row() { return row_; }
  // Why parsing stopped: the reader's message or a wrong shape.
  const std::string& problem() const { return problem_; }

  bool null() override { return value(nlohmann::json(nullptr)); }
  bool boolean(bool v) override { return value(nlohmann::json(v)); }
  bool number_integer(number_integer_t v) override { return value(nlohmann::json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return value(nlohmann::json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return value(nlohmann::json(v)); }
  bool string(string_t& v) override { return value(nlohmann::json(std::move(v))); }
  bool binary(binary_t&) override { return false; }  // JSON text holds none
  bool start_object(std::size_t) override { return open(nlohmann::json::object()); }
  bool start_array(std::size_t) override { return open(nlohmann::json::array()); }
  bool key(string_t& k) override {
    if (!open_.empty()) key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    problem_ = reader_message(e);
    return false;
  }

 private:
  // Depth 0 is the output itself, 1 a row, deeper a row's values.
  bool shape(const nlohmann::json& v) {
    if (depth_ == 0 && !v.is_array()) {
      problem_ = std::string("invalid type: ") + v.type_name() + ", expected an array of row objects";
      return false;
    }
    if (depth_ == 1 && !v.is_object()) {
      problem_ = std::string("invalid type: ") + v.type_name() + ", expected a row object";
      return false;
    }
    return true;
  }
  // Adds a value to the first row's innermost open container; the new
  // value's address, or nullptr when nothing is being kept.
  nlohmann::json* keep(nlohmann::json v) {
    if (depth_ == 1) {
      if (row_) return nullptr;  // rows after the first are only checked
      row_ = std::move(v);
      return &*row_;
    }
    if (open_.empty()) return nullptr;
    nlohmann::json& parent = *open_.back();
    if (parent.is_object()) return &(parent[key_] = std::move(v));
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool value(nlohmann::json v) {
    if (!shape(v)) return false;
    keep(std::move(v));
    return true;
  }
  bool open(nlohmann::json container) {
    if (!shape(container)) return false;
    if (depth_ > 0) {
      if (nlohmann::json* kept = keep(std::move(container))) open_.push_back(kept);
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    if (depth_ > 0 && !open_.empty()) open_.pop_back();
    return true;
  }

  std::size_t depth_ = 0;
  std::optional<nlohmann::json> row_;
  // The first row's open containers, innermost last.
  std::vector<nlohmann::json*> open_;
  std::string key_;
  std::string problem_;
};

}  // namespace

Expected<nlohmann::json, ConnectionError> first_scalar(const std::string& output) {
  if (trim(output).empty()) return fail(ConnectionError::query("query returned no rows"));
  FirstRow reader;
  if (!nlohmann::json::sax_parse(output, &reader)) return fail(parse_failure(reader.problem()));
  auto& first = reader.row();
  if (!first) return fail(ConnectionError::query("query returned no rows"));
  if (first->empty()) return fail(ConnectionError::query("query returned no columns"));
  // Object members are held sorted by the bytes of their names.
  return std::move(first->begin().value());
}

async::Task<Expected<std::string, ConnectionError>> DuckDbConnection::run_cli(std::string sql, bool json) const {
  process::Command command;
  command.program = "duckdb";
  command.args = {tool_path_argument(path_)};
  if (json) command.args.emplace_back("-json");
  // The tool reads every argument beginning with "-" as an option, so SQL
  // starting with a "--" comment would be refused as an unknown one; the
  // value of -c is SQL whatever its first character. -c runs it at once and
  // ends the tool, so it comes after the other options; -bail makes a
  // failing statement end the tool with a non-zero status.
  command.args.emplace_back("-bail");
  command.args.emplace_back("-c");
  command.args.push_back(std::move(sql));
  command.stdin_mode = process::Stdio::Null;
  command.stdout_bound = kOutputBound;
  command.capture_limit = kErrorTextLimit;
  const auto give_up_at = async::Clock::now() + kLockWaitLimit;
  std::chrono::milliseconds pause = kFirstLockPause;
  for (;;) {
    process::Command attempt = command;
    auto result = co_await process::run(std::move(attempt));
    if (!result && result.error().code == process::ProcessError::Code::TooLarge) {
      co_return fail(ConnectionError::query("the duckdb CLI's output passed " + std::to_string(kOutputBound >> 20) +
                                            " MiB; the tool was stopped and its output dropped"));
    }
    if (!result) co_return fail(ConnectionError::query("failed to run duckdb CLI: " + result.error().message));
    if (result->status.success()) {
      // Taken as it is when it is valid UTF-8 (it is, from the tool): no copy.
      if (util::is_valid_utf8(result->stdout_data)) co_return std::move(result->stdout_data);
      co_return util::lossy_utf8(result->stdout_data);
    }
    // The lock is refused before any statement runs: trying again is safe.
    if (!lock_conflict(result->stderr_data) || async::Clock::now() + pause > give_up_at) {
      co_return fail(ConnectionError::query(
          process::tool_error_text(process::captured_text(result->stderr_data, result->stderr_cut))));
    }
    co_await async::sleep_for(pause);
    pause = std::min(pause * 2, kLongestLockPause);
  }
}

async::Task<Expected<nlohmann::json, ConnectionError>> DuckDbConnection::query_scalar(std::string sql) const {
  TARV_CO_TRY(output, co_await run_cli(std::move(sql), true));
  co_return first_scalar(output);
}

Expected<std::string, ConnectionError> DuckDbConnection::freshness_sql(const std::string& table,
                                                                       const std::optional<std::string>& column) const {
  if (!column) return fail(ConnectionError::query("DuckDB does not support metadata-based freshness; specify a column"));
  // The instant as UTC text, whatever the session's time zone (the tool
  // takes the host's): epoch_us reads a TIMESTAMP (or DATE) as UTC and a
  // TIMESTAMPTZ as the instant it is, and make_timestamp turns it back
  // into a TIMESTAMP, which strftime writes as it stands. (A TIMESTAMP AT
  // TIME ZONE 'UTC' would be a TIMESTAMPTZ, written in the session's zone.)
  // The infinities, which have no epoch, come out as their own text.
  const std::string max = "MAX(" + quoted_name(*column) + ")";
  return "SELECT COALESCE(strftime(make_timestamp(epoch_us(" + max + ")), '%Y-%m-%dT%H:%M:%SZ'), CAST(" + max +
         " AS VARCHAR)) FROM " + quoted_name(table);
}

async::Task<Expected<void, ConnectionError>> DuckDbConnection::execute_sql(std::string sql) const {
  TARV_CO_TRY(output, co_await run_cli(std::move(sql), false));
  (void)output;
  co_return Expected<void, ConnectionError>();
}

async::Task<Expected<void, ConnectionError>> DuckDbConnection::load_jsonl(std::string dataset, std::string table,
                                                                          std::filesystem::path path,
                                                                          std::vector<Column> columns) const {
  const std::string& file = path.native();
  if (!util::is_valid_utf8(file)) co_return fail(ConnectionError::query("invalid path"));
  if (columns.empty()) co_return fail(ConnectionError::query("no columns given for the load of " + table));
  std::string target = dataset.empty() ? quoted_name(table) : quoted_name(dataset) + "." + quoted_name(table);
  // columns = {'name': 'TYPE', ...}: a struct literal whose keys are string
  // literals.
  std::string typed;
  for (const Column& column : columns) {
    if (!typed.empty()) typed += ", ";
    typed += quoted_text(column.name) + ": " + quoted_text(column_type_name(platform::sql::Dialect::DuckDb, column.type));
  }
  std::string statement = "CREATE OR REPLACE TABLE " + target + " AS SELECT * FROM read_json(" + quoted_text(file) +
                          ", format = 'newline_delimited', columns = {" + typed + "})";
  TARV_CO_TRY(output, co_await run_cli(std::move(statement), false));
  (void)output;
  co_return Expected<void, ConnectionError>();
}

}  // namespace tarv::warehouse::duckdb
