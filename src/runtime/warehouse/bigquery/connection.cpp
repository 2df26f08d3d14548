/*
 * Runs BigQuery operations over its REST interface. Each public operation gets a fresh access
 * token, sends one request and reads the answer into small records through the decode overloads.
 * When the service answers before its job ends, the operation polls the job, with a pause of
 * poll_.interval between polls, until the job ends or config_.timeout_ms has passed. Loads send
 * the JSONL file as the data part of a multipart upload. If the wait stops before the load job
 * ends, the job is cancelled and its end is waited for, up to poll_.cancel_wait. Service error
 * bodies are quoted into error texts with the bearer token left out.
 */
#include "runtime/warehouse/bigquery/connection.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <exception>
#include <memory>

#include <boost/system/system_error.hpp>

// g++ 12 reports Asio's awaitable frame allocation (its own operator new
// and delete) as mismatched in some coroutines: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/platform/http/url.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/platform/json/strict.hpp"
#include "runtime/platform/sql/quote.hpp"
#include "runtime/util/io_error.hpp"
#include "runtime/util/outside_text.hpp"
#include "runtime/warehouse/bigquery/auth.hpp"

namespace tarv::warehouse::bigquery {

namespace asio = boost::asio;
namespace json = platform::json;
namespace http = platform::http;

namespace {

// ---- answer records ----------------------------------------------------------

struct Cell {
  // The cell's value, kept as generic JSON whatever type the service gave.
  nlohmann::json v;
};
struct Row {
  // The row's cells, in the order the answer lists them.
  std::vector<Cell> f;
};
struct QueryResponse {
  // Absent when the answer carries no rows; query_scalar treats that as having no result.
  std::optional<std::vector<Row>> rows;
};
struct DmlError {
  std::string message;
};
struct DmlResponse {
  // A non-empty list makes execute_sql fail with the first message.
  std::optional<std::vector<DmlError>> errors;
};
struct JobError {
  std::string message;
};
struct JobStatus {
  std::optional<std::string> state;
  // Its presence alone marks the job as ended and failed, whatever state says.
  std::optional<JobError> errorResult;
};
struct JobReference {
  // When absent, job_url falls back to the project the job was started in.
  std::optional<std::string> projectId;
  std::string jobId;
  // When present, every poll and cancel request sends it as the location parameter.
  std::optional<std::string> location;
};
struct JobResponse {
  std::optional<JobStatus> status;
  std::optional<JobReference> jobReference;
};
// Whether a query answer is final, and which job to ask again if not.
struct QueryCompletion {
  // When absent, the answer counts as complete.
  std::optional<bool> jobComplete;
  std::optional<JobReference> jobReference;
};

// The value is converted to generic JSON, so cells of any shape decode.
json::Result<void> decode(const json::Node& n, Cell& out) {
  json::Field v{"v", true, [&out](const json::Node& value) -> json::Result<void> {
                  auto generic = json::to_generic(value);
                  if (!generic) return fail(std::move(generic).error());
                  out.v = std::move(generic).value();
                  return {};
                }};
  return json::decode_struct(n, "struct Cell", {v});
}
json::Result<void> decode(const json::Node& n, Row& out) {
  return json::decode_struct(n, "struct Row", {json::field("f", out.f)});
}
json::Result<void> decode(const json::Node& n, QueryResponse& out) {
  return json::decode_struct(n, "struct QueryResponse", {json::field("rows", out.rows)});
}
json::Result<void> decode(const json::Node& n, DmlError& out) {
  return json::decode_struct(n, "struct DmlError", {json::field("message", out.message)});
}
json::Result<void> decode(const json::Node& n, DmlResponse& out) {
  return json::decode_struct(n, "struct DmlResponse", {json::field("errors", out.errors)});
}
json::Result<void> decode(const json::Node& n, JobError& out) {
  return json::decode_struct(n, "struct JobError", {json::field("message", out.message)});
}
json::Result<void> decode(const json::Node& n, JobStatus& out) {
  return json::decode_struct(n, "struct JobStatus",
                             {json::field("state", out.state), json::field("errorResult", out.errorResult)});
}
json::Result<void> decode(const json::Node& n, JobReference& out) {
  return json::decode_struct(n, "struct JobReference",
                             {json::field("projectId", out.projectId), json::field("jobId", out.jobId),
                              json::field("location", out.location)});
}
json::Result<void> decode(const json::Node& n, JobResponse& out) {
  return json::decode_struct(n, "struct JobResponse",
                             {json::field("status", out.status), json::field("jobReference", out.jobReference)});
}
json::Result<void> decode(const json::Node& n, QueryCompletion& out) {
  return json::decode_struct(n, "struct QueryCompletion",
                             {json::field("jobComplete", out.jobComplete),
                              json::field("jobReference", out.jobReference)});
}

// Any failure to parse or decode a body is reported as an Http error, in the wording of
// http::decode_error.
ConnectionError body_error(const json::Error& e) {
  return ConnectionError::http(http::decode_error(e.display()).display());
}

Expected<json::Node, ConnectionError> parse_body(const http::Response& response) {
  auto node = json::parse(response.body);
  if (!node) return fail(body_error(node.error()));
  return std::move(node).value();
}

// The record is value-initialised, so optional fields the body lacks stay empty.
template <class T>
Expected<T, ConnectionError> read_as(const json::Node& node) {
  T value{};
  auto r = decode(node, value);
  if (!r) return fail(body_error(r.error()));
  return value;
}

// An error status of the service: the operation failed, whatever the body
// says. The body is quoted as data, without the bearer token should it echo it.
ConnectionError service_failure(std::string_view op, const http::Response& response, std::string_view token) {
  return ConnectionError::query(std::string(op) + " failed: " + util::quote_answer(response.body, {token}));
}

// ---- waiting for jobs -----------------------------------------------------------

using Clock = std::chrono::steady_clock;

struct Deadline {
  Clock::time_point start;
  std::optional<std::uint32_t> limit_ms;

  // It never passes when there is no limit.
  bool passed() const {
    return limit_ms && Clock::now() - start >= std::chrono::milliseconds(*limit_ms);
  }
  // The service-side wait of one poll: at most 10 s, at most what is left.
  std::uint64_t poll_wait_ms() const {
    // Example: with a limit of 25000 ms, 20000 ms elapsed gives 5000. 30000 ms elapsed gives
    // −5000, clamped to 0. 5000 ms elapsed gives 20000, clamped to 10000.
    std::uint64_t wait = 10000;
    if (!limit_ms) return wait;
    auto left = std::chrono::milliseconds(*limit_ms) -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    return std::clamp<std::int64_t>(left.count(), 0, static_cast<std::int64_t>(wait));
  }
};

// The timer runs on the executor of the calling coroutine.
async::Task<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// It is only called once deadline.passed() has held, which needs limit_ms, so the dereference
// always has a value.
ConnectionError not_done(const JobReference& job, const Deadline& deadline) {
  return ConnectionError::query("job " + job.jobId + " did not complete within " +
                                std::to_string(*deadline.limit_ms) + " ms");
}

// Example: project "p", job "j" and collection "queries" give kBigQueryUrl +
// "/bigquery/v2/projects/p/queries/j", with both parts percent-encoded.
std::string job_url(const std::string& fallback_project, const JobReference& job, const std::string& collection) {
  std::string url = std::string(kBigQueryUrl) + "/bigquery/v2/projects/" +
                    http::percent_encode(job.projectId.value_or(fallback_project)) + "/" + collection + "/" +
                    http::percent_encode(job.jobId);
  return url;
}

// Polls the results of a query job until the service reports it complete;
// yields the final answer. Error answers end the wait with the service's text.
async::Task<Expected<json::Node, ConnectionError>> finish_query(http::Client client, std::string token,
                                                                std::string job_project, json::Node answer,
                                                                Deadline deadline, std::chrono::milliseconds interval,
                                                                std::string op) {
  // The given answer is checked before any poll is sent, so a query answered complete costs no
  // further request. Each later poll waits one interval first.
  for (;;) {
    auto completion = read_as<QueryCompletion>(answer);
    if (!completion) co_return fail(std::move(completion).error());
    if (completion->jobComplete.value_or(true)) co_return answer;
    if (!completion->jobReference) {
      co_return fail(ConnectionError::query(op + " failed: the query did not complete and its answer names no job"));
    }
    const JobReference& job = *completion->jobReference;
    // The deadline is checked only between polls. Each poll also asks the service to wait no
    // longer than what is left, so no single poll runs far past the limit.
    if (deadline.passed()) co_return fail(not_done(job, deadline));
    co_await pause(interval);
    // Example: 4000 ms left and location "EU" give ".../queries/j?timeoutMs=4000&location=EU".
    std::string url = job_url(job_project, job, "queries") + "?timeoutMs=" + std::to_string(deadline.poll_wait_ms());
    if (job.location) url += "&location=" + http::percent_encode(*job.location);
    auto response = co_await client.send(http::Request::get(url).bearer(token));
    if (!response) co_return fail(ConnectionError::http(response.error().display()));
    // An error status ends the wait at once; the poll is not tried again.
    if (!response->success()) co_return fail(service_failure(op, *response, token));
    auto next = parse_body(*response);
    if (!next) co_return fail(std::move(next).error());
    answer = std::move(next).value();
  }
}

// A job counts as ended when it reports an errorResult or the state DONE, and not before it
// reports any status.
bool job_ended(const JobResponse& job) {
  return job.status && (job.status->errorResult || job.status->state == "DONE");
}

// "?location={}" when the job names its location, else nothing.
std::string location_query(const JobReference& job) {
  return job.location ? "?location=" + http::percent_encode(*job.location) : "";
}

// Polls a load job until its state is DONE; yields its final description.
// `ended` is set once the job is seen to have ended (done or failed).
async::Task<Expected<JobResponse, ConnectionError>> finish_load(http::Client client, std::string token,
                                                                std::string job_project, JobResponse job,
                                                                Deadline deadline,
                                                                std::chrono::milliseconds interval,
                                                                std::shared_ptr<bool> ended) {
  for (;;) {
    *ended = job_ended(job);
    // errorResult is checked before state, so a job that is DONE with an errorResult still fails.
    if (job.status && job.status->errorResult) {
      co_return fail(
          ConnectionError::query("load job failed: " + util::quote_answer(job.status->errorResult->message, {token})));
    }
    if (job.status && job.status->state == "DONE") co_return job;
    if (!job.jobReference) {
      co_return fail(ConnectionError::query("load_jsonl failed: the load job is not done and its answer names no job"));
    }
    JobReference ref = *job.jobReference;
    if (deadline.passed()) co_return fail(not_done(ref, deadline));
    co_await pause(interval);
    auto response = co_await client.send(http::Request::get(job_url(job_project, ref, "jobs") + location_query(ref)).bearer(token));
    if (!response) co_return fail(ConnectionError::http(response.error().display()));
    if (!response->success()) co_return fail(service_failure("load_jsonl", *response, token));
    auto node = parse_body(*response);
    if (!node) co_return fail(std::move(node).error());
    auto next = read_as<JobResponse>(*node);
    if (!next) co_return fail(std::move(next).error());
    job = std::move(next).value();
    // A poll answer without a reference keeps the previous one, so later polls and the caller's
    // cancellation still address the same job.
    if (!job.jobReference) job.jobReference = ref;
  }
}

// Asks the service to cancel a load job and polls it until it has ended
// (cancelled, failed or, since a cancellation may come too late, done).
// Failed requests are tried again at the next poll; the caller bounds
// the whole wait.
async::Task<void> cancel_and_await_end(http::Client client, std::string token, std::string job_project,
                                       JobReference ref, std::chrono::milliseconds interval) {
  // Cancellation is asked for until one request succeeds. Failed or unreadable polls only wait
  // another interval. The loop ends only when a poll shows the job has ended, so without the
  // caller's time-out it can run forever.
  const std::string url = job_url(job_project, ref, "jobs");
  bool asked = false;
  for (;;) {
    if (!asked) {
      auto cancelled = co_await client.send(
          http::Request::post(url + "/cancel" + location_query(ref)).bearer(token).body("", "application/json"));
      asked = cancelled && cancelled->success();
    }
    auto response = co_await client.send(http::Request::get(url + location_query(ref)).bearer(token));
    if (response && response->success()) {
      auto node = parse_body(*response);
      if (node) {
        auto job = read_as<JobResponse>(*node);
        if (job && job_ended(*job)) co_return;
      }
    }
    co_await pause(interval);
  }
}

// One query request, waited for until complete. `op` names the operation
// in its error texts.
async::Task<Expected<json::Node, ConnectionError>> run_query(http::Client client, BigQueryConfig config,
                                                             std::string job_project, std::string token,
                                                             std::string sql, std::chrono::milliseconds interval,
                                                             std::string op) {
  // The deadline starts before the first request, so the limit covers the whole query and not only
  // the polling.
  Deadline deadline{Clock::now(), config.timeout_ms};
  std::string url = std::string(kBigQueryUrl) + "/bigquery/v2/projects/" + http::percent_encode(job_project) +
                    "/queries";
  // Service error answers are quoted as data, not decoded into records.
  auto request = http::Request::post(url).bearer(token).body(query_request_body(config, sql), "application/json");
  auto response = co_await client.send(std::move(request));
  if (!response) co_return fail(ConnectionError::http(response.error().display()));
  if (!response->success()) co_return fail(service_failure(op, *response, token));
  auto node = parse_body(*response);
  if (!node) co_return fail(std::move(node).error());
  co_return co_await finish_query(std::move(client), std::move(token), std::move(job_project),
                                  std::move(node).value(), deadline, interval, std::move(op));
}

// Whether the file can be opened for reading (without waiting, should it
// be a FIFO).
Expected<void, IoError> check_readable(const std::filesystem::path& path) {
  // O_NONBLOCK lets a FIFO open without waiting for a writer, and the descriptor is closed
  // straight away.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(IoError::last());
  ::close(fd);
  return {};
}

}  // namespace

// ordered_json keeps the keys in insertion order. For example, "SELECT 1" with project "p",
// dataset "d" and a 5000 ms time-out gives {"query":"SELECT
// 1","useLegacySql":false,"defaultDataset":{"projectId":"p","datasetId":"d"},"timeoutMs":5000}.
// The replace handler writes invalid UTF-8 as U+FFFD instead of throwing.
std::string query_request_body(const BigQueryConfig& config, const std::string& sql) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["query"] = sql;
  body["useLegacySql"] = false;
  nlohmann::ordered_json dataset = nlohmann::ordered_json::object();
  dataset["projectId"] = config.project;
  dataset["datasetId"] = config.dataset;
  body["defaultDataset"] = std::move(dataset);
  if (config.timeout_ms) body["timeoutMs"] = *config.timeout_ms;
  return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Every column is declared NULLABLE, with its type named in the BigQuery dialect. WRITE_TRUNCATE
// makes the load replace whatever rows the table held.
std::string load_configuration(const std::string& project, const std::string& dataset, const std::string& table,
                               const std::vector<Column>& columns) {
  nlohmann::json fields = nlohmann::json::array();
  for (const Column& column : columns) {
    fields.push_back({{"mode", "NULLABLE"}, {"name", column.name}, {"type", column_type_name(platform::sql::Dialect::BigQuery, column.type)}});
  }
  // nlohmann::json keeps object keys in ascending order.
  nlohmann::json load = {
      {"destinationTable", {{"datasetId", dataset}, {"projectId", project}, {"tableId", table}}},
      {"schema", {{"fields", std::move(fields)}}},
      {"sourceFormat", "NEWLINE_DELIMITED_JSON"},
      {"writeDisposition", "WRITE_TRUNCATE"},
  };
  nlohmann::json config = nlohmann::json::object();
  config["configuration"]["load"] = std::move(load);
  // Invalid UTF-8 in names is replaced on output rather than making dump throw.
  return config.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// A keyfile in the settings selects the key-file flow; otherwise the application-default
// credentials file is read. Each operation calls this once, before its first request.
async::Task<Expected<std::string, ConnectionError>> BigQueryConnection::access_token() const {
  if (config_.keyfile) co_return co_await token_from_keyfile(client_, *config_.keyfile);
  co_return co_await token_from_adc(client_);
}

// The result is the first cell of the first row, as JSON. For example, rows [{"f":[{"v":"42"}]}]
// give the JSON string "42".
async::Task<Expected<nlohmann::json, ConnectionError>> BigQueryConnection::query_scalar(std::string sql) const {
  auto token = co_await access_token();
  if (!token) co_return fail(std::move(token).error());
  auto answer = co_await run_query(client_, config_, job_project(), std::move(token).value(), std::move(sql),
                                   poll_.interval, "query_scalar");
  if (!answer) co_return fail(std::move(answer).error());
  auto rows = read_as<QueryResponse>(*answer);
  if (!rows) co_return fail(std::move(rows).error());
  // No rows, an empty row list and a first row without cells all fail with the same text.
  if (!rows->rows || rows->rows->empty() || rows->rows->front().f.empty()) {
    co_return fail(ConnectionError::query("query returned no rows"));
  }
  co_return std::move(rows->rows->front().f.front().v);
}

async::Task<Expected<void, ConnectionError>> BigQueryConnection::execute_sql(std::string sql) const {
  auto token = co_await access_token();
  if (!token) co_return fail(std::move(token).error());
  // The token is copied rather than moved, because it is still needed to keep it out of a quoted
  // error message.
  auto answer = co_await run_query(client_, config_, job_project(), *token, std::move(sql), poll_.interval,
                                   "execute_sql");
  if (!answer) {
    // The service's error answers keep their documented text.
    co_return fail(std::move(answer).error());
  }
  auto dml = read_as<DmlResponse>(*answer);
  if (!dml) co_return fail(std::move(dml).error());
  // Only the first listed error's message is reported.
  if (dml->errors && !dml->errors->empty()) {
    co_return fail(ConnectionError::query("execute_sql error: " + util::quote_answer(dml->errors->front().message, {*token})));
  }
  co_return Expected<void, ConnectionError>{};
}

async::Task<Expected<void, ConnectionError>> BigQueryConnection::load_jsonl(std::string dataset, std::string table,
                                                                          std::filesystem::path path,
                                                                          std::vector<Column> columns) const {
  // An empty column list fails before any token is fetched.
  if (columns.empty()) co_return fail(ConnectionError::query("no columns given for the load of " + table));
  auto token = co_await access_token();
  if (!token) co_return fail(std::move(token).error());
  // The file is sent as it is read, so a large load costs no memory; it
  // is checked here so that an unreadable file reads as such.
  if (auto readable = check_readable(path); !readable) {
    co_return fail(ConnectionError::query("cannot read JSONL file: " + readable.error().display()));
  }
  // The deadline starts before the upload, so the time spent sending the file counts against the
  // limit.
  Deadline deadline{Clock::now(), config_.timeout_ms};
  std::string url = std::string(kBigQueryUrl) + "/upload/bigquery/v2/projects/" +
                    http::percent_encode(job_project()) + "/jobs?uploadType=multipart";
  // The metadata part carries the load configuration. The data part has no inline body; its
  // contents come from the file at path.
  auto request = http::Request::post(url).bearer(*token).multipart(
      {{"metadata", load_configuration(config_.project, dataset, table, columns), "application/json", std::nullopt},
       {"data", "", "application/octet-stream", std::nullopt, path}});
  auto response = co_await client_.send(std::move(request));
  if (!response) co_return fail(ConnectionError::http(response.error().display()));
  if (!response->success()) co_return fail(service_failure("load_jsonl", *response, *token));
  auto node = parse_body(*response);
  if (!node) co_return fail(std::move(node).error());
  auto job = read_as<JobResponse>(*node);
  if (!job) co_return fail(std::move(job).error());
  // The reference is copied before the job is moved into finish_load, so a cancellation can still
  // address the job afterwards.
  const std::optional<JobReference> ref = job->jobReference;
  auto ended = std::make_shared<bool>(false);
  // This holds a failure until finish_load returns. If finish_load throws, the exception is
  // rethrown before done is read.
  Expected<JobResponse, ConnectionError> done = fail(ConnectionError::query("load_jsonl failed"));
  std::exception_ptr stopped;
  // Exceptions from the wait, a stop among them, are caught so that the cleanup below runs before
  // they go on.
  try {
    done = co_await finish_load(client_, *token, job_project(), std::move(job).value(), deadline, poll_.interval,
                                ended);
  } catch (...) {
    stopped = std::current_exception();
  }
  // Without a reference there is no job to cancel, and the outcome goes straight to the caller.
  if (!*ended && ref) {
    // The wait ended before the job did (a stop, the time-out, a failed
    // poll): the job is cancelled, and its end waited for, so that no
    // table appears after the caller has dropped it. A stop goes on
    // afterwards: the wait needs a fresh cancellation state.
    const auto state = co_await asio::this_coro::cancellation_state;
    // A stop signalled only through the cancellation state is turned into operation_aborted, so
    // the caller still sees the stop after the cleanup.
    if (!stopped && state.cancelled() != asio::cancellation_type::none) {
      stopped = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
    }
    // Without this reset, a stop already signalled would also end the cleanup awaits below.
    co_await asio::this_coro::reset_cancellation_state();
    auto end = cancel_and_await_end(client_, *token, job_project(), *ref, poll_.interval);
    // A job that outlasts this leaves its table to the exports that
    // remove staging tables left behind.
    (void)co_await async::with_timeout(std::move(end), poll_.cancel_wait);
  }
  // A stop takes precedence over the load's own result.
  if (stopped) std::rethrow_exception(stopped);
  if (!done) co_return fail(std::move(done).error());
  co_return Expected<void, ConnectionError>{};
}

// With a column, the result is that column's maximum in the table. Without one, it is the newest
// last_modified_time among the table's partitions.
Expected<std::string, ConnectionError> BigQueryConnection::freshness_sql(
    const std::string& table, const std::optional<std::string>& column) const {
  using platform::sql::Dialect;
  using platform::sql::quoted_name;
  // A TIMESTAMP comes back as seconds since the epoch: no time zone plays
  // a part.
  if (column) {
    return "SELECT MAX(" + quoted_name(Dialect::BigQuery, *column) + ") FROM " + quoted_name(Dialect::BigQuery, table);
  }
  // Without a dataset part the connection's default dataset is meant.
  std::string dataset_part = config_.dataset;
  std::string table_part = table;
  // The split is at the first dot. "sales.orders" gives dataset "sales" and table "orders", while
  // "a.b.c" gives dataset "a" and table "b.c".
  if (size_t dot = table.find('.'); dot != std::string::npos) {
    dataset_part = table.substr(0, dot);
    table_part = table.substr(dot + 1);
  }
  return "SELECT MAX(last_modified_time) FROM " + quoted_name(Dialect::BigQuery, dataset_part) +
         ".INFORMATION_SCHEMA.PARTITIONS WHERE table_name = " + platform::sql::quoted_text(Dialect::BigQuery, table_part);
}

}  // namespace tarv::warehouse::bigquery
