/*
 * Evaluates an asset's conditions by dispatching each to a freshness query, a SQL query or a
 * command, then folds the results into a verdict and optionally logs it. evaluate_asset calls
 * evaluate_asset_cached, which runs evaluate_conditions, which awaits evaluate_condition for each
 * condition; freshness_status and sql_status do the connection work. Errors travel upward
 * unchanged, gaining the condition name in the loop. The connection pointer is shared by every
 * step and may be null, which only the query-based kinds reject.
 */
#include "runtime/evaluate/evaluate.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/evaluate/boolean.hpp"
#include "runtime/evaluate/command.hpp"
#include "runtime/evaluate/freshness.hpp"
#include "runtime/evaluate/select_only.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/sync/uuid.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::evaluate {

namespace {

using warehouse::Connection;

// Asks the connection for its freshness SQL on the given column, runs it for a single value, and
// compares that value's age with max_age.
async::Task<Expected<ConditionStatus, EvaluateError>> freshness_status(std::string asset_name,
                                                                       kind::FreshnessCondition c,
                                                                       const Connection* connection) {
  // Checked first, so a missing connection fails with the condition's name before any SQL is
  // generated.
  if (connection == nullptr) co_return fail(EvaluateError::connection_required(c.name));
  auto sql = connection->freshness_sql(asset_name, c.column);
  if (!sql) co_return fail(EvaluateError::from_connection(std::move(sql).error()));
  auto value = co_await connection->query_scalar(std::move(sql).value());
  if (!value) co_return fail(EvaluateError::from_connection(std::move(value).error()));
  co_return evaluate_freshness(std::move(value).value(), c.max_age.length());
}

async::Task<Expected<ConditionStatus, EvaluateError>> sql_status(kind::SqlCondition c, const Connection* connection) {
  if (connection == nullptr) co_return fail(EvaluateError::connection_required(c.name));
  // The query is checked against the connection's dialect before it is sent, so a non-SELECT
  // statement never reaches the database.
  auto allowed = require_select_only(c.query, connection->sql_dialect());
  if (!allowed) co_return fail(std::move(allowed).error());
  auto value = co_await connection->query_scalar(c.query);
  if (!value) co_return fail(EvaluateError::from_connection(std::move(value).error()));
  co_return evaluate_boolean(std::move(value).value());
}

AssetEvalResult verdict(std::string asset_name, std::vector<ConditionResult> conditions) {
  AssetEvalResult result;
  result.asset_name = std::move(asset_name);
  // Starts true, so an asset with no conditions is ready; one non-ready status makes it false,
  // e.g. ready, drifted, ready gives not ready.
  result.ready = true;
  for (const auto& c : conditions) result.ready = result.ready && c.status.is_ready();
  result.conditions = std::move(conditions);
  return result;
}

}  // namespace

async::Task<Expected<ConditionResult, EvaluateError>> evaluate_condition(std::string asset_name,
                                                                          kind::DesiredCondition condition,
                                                                          const Connection* connection) {
  ConditionResult result;
  result.condition_name = condition.name();
  result.condition_type = std::string(condition.type_text());
  // Defaults to ready, which is the status a condition keeps when it is none of the three known
  // kinds.
  Expected<ConditionStatus, EvaluateError> status = ConditionStatus::ready();
  if (const auto* f = condition.freshness()) {
    status = co_await freshness_status(std::move(asset_name), *f, connection);
  } else if (const auto* s = condition.sql()) {
    status = co_await sql_status(*s, connection);
  } else if (const auto* c = condition.command()) {
    status = co_await evaluate_command(c->run, c->env);
  }
  if (!status) co_return fail(std::move(status).error());
  result.status = std::move(status).value();
  co_return result;
}

async::Task<Expected<std::vector<ConditionResult>, EvaluateError>> evaluate_conditions(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions, const Connection* connection,
    CachedResults cached) {
  std::vector<ConditionResult> results;
  results.reserve(conditions.size());
  for (auto& condition : conditions) {
    // A cached entry is taken as it stands, keyed by condition name; no connection or command is
    // touched for it.
    if (auto hit = cached.find(condition.name()); hit != cached.end()) {
      log::debug(kLogTarget, "using cached condition result (TTL valid)",
                 {{"asset", asset_name}, {"condition", condition.name()}});
      results.push_back(hit->second);
      continue;
    }
    // The name is copied before the condition is moved into the call, so the error can still be
    // tagged with it.
    std::string name = condition.name();
    auto result = co_await evaluate_condition(asset_name, std::move(condition), connection);
    if (!result) {
      EvaluateError error = std::move(result).error();
      error.condition = std::move(name);
      co_return fail(std::move(error));
    }
    results.push_back(std::move(result).value());
  }
  co_return results;
}

async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_asset_cached(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions, const Connection* connection,
    CachedResults cached) {
  auto results = co_await evaluate_conditions(asset_name, std::move(conditions), connection, std::move(cached));
  if (!results) co_return fail(std::move(results).error());
  co_return verdict(std::move(asset_name), std::move(results).value());
}

async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_asset(std::string asset_name,
                                                                      std::vector<kind::DesiredCondition> conditions,
                                                                      const Connection* connection,
                                                                      log::LogStore* log_store) {
  // Taken before the evaluation, so the logged start and finish times bracket all the condition
  // work.
  std::string started_at = platform::time::now_rfc3339();
  // No cached results are passed, so every condition is evaluated afresh.
  CachedResults none;
  auto evaluated = co_await evaluate_asset_cached(std::move(asset_name), std::move(conditions), connection, std::move(none));
  if (!evaluated) co_return fail(std::move(evaluated).error());
  AssetEvalResult result = std::move(evaluated).value();
  if (log_store != nullptr) {
    // The id is set on the result only after the write succeeds; a failed write fails the whole
    // evaluation and the result is discarded.
    std::string evaluation_id = sync::generate_uuid();
    std::string finished_at = platform::time::now_rfc3339();
    auto written = log_store->write_evaluate_log(evaluation_id, result, started_at, finished_at);
    if (!written) co_return fail(EvaluateError::from_log(std::move(written).error()));
    result.evaluation_id = std::move(evaluation_id);
  }
  co_return result;
}

}  // namespace tarv::evaluate
