// Evaluating one asset: its conditions one after another, the verdict,
// and the evaluation's rows in the log store when one is handed over.
//
// Every operation here is a coroutine taking its arguments by value; the
// connection and the log store are borrowed and must outlive the
// awaited call. Conditions run strictly in order; the first error ends
// the evaluation and nothing gathered so far is kept.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/log/store.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/warehouse/connection.hpp"

namespace tarv::evaluate {

// Log target of the evaluation's events.
inline constexpr const char* kLogTarget = "tarv_core::runtime::evaluate";

// Condition results known in advance, by condition name: such a
// condition is not evaluated and its entry is taken as it stands.
using CachedResults = std::map<std::string, ConditionResult>;

// One condition. Freshness and SQL need a connection.
async::Task<Expected<ConditionResult, EvaluateError>> evaluate_condition(
    std::string asset_name, kind::DesiredCondition condition, const warehouse::Connection* connection);

// The conditions in order (those of all drift handlers, handler by
// handler), taking cached results where given.
async::Task<Expected<std::vector<ConditionResult>, EvaluateError>> evaluate_conditions(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions,
    const warehouse::Connection* connection, CachedResults cached);

// The condition loop with the caller's cached results, and the asset's
// verdict; nothing is logged (the caller logs and caches).
async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_asset_cached(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions,
    const warehouse::Connection* connection, CachedResults cached);

// The whole evaluation of one asset. With a log store the evaluation is
// written under a new id, which the result then carries.
async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_asset(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions,
    const warehouse::Connection* connection, log::LogStore* log_store);

}  // namespace tarv::evaluate
