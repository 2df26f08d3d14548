// The evaluation of one compiled asset as the module's operations run
// it: evaluate, record in the log store when one is given, write the
// asset's evaluation-cache file and return the result.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/kind/condition.hpp"
#include "runtime/log/store.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/warehouse/connection.hpp"

namespace tarv::interface::evaluate {

// The log store of one evaluation: opened only when both paths are given
// (none otherwise); a failure to open it is EvaluateError::Log.
Expected<std::shared_ptr<log::LogStore>, tarv::evaluate::EvaluateError> open_log_store(
    const std::optional<std::filesystem::path>& log_db_path, const std::optional<std::filesystem::path>& logs_dir);

// Evaluates the asset's conditions (through `connection` when it has
// one, logging through `log_store` when given), then writes the result
// into the evaluation cache in `cache_dir` (by default, chosen only after
// a successful evaluation, the one of the state directory of ".") and
// returns it (with its evaluation id only when logged).
// A failure leaves no cache file; a cache failure after a successful log
// write keeps the logged rows.
async::Task<Expected<tarv::evaluate::AssetEvalResult, tarv::evaluate::EvaluateError>> evaluate_and_record(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions,
    std::shared_ptr<const warehouse::Connection> connection, std::shared_ptr<log::LogStore> log_store,
    std::optional<std::filesystem::path> cache_dir);

// The conditions of a compiled asset in evaluation order: those of each
// drift handler, handler by handler.
std::vector<kind::DesiredCondition> conditions_of(const compile::CompiledAsset& asset);

// One compiled asset given as its file's text: read it, open the log
// store when both log paths are given, connect when it names a
// connection, then evaluate_and_record. Returns its result.
async::Task<Expected<tarv::evaluate::AssetEvalResult, tarv::evaluate::EvaluateError>> evaluate_from_compiled(
    std::string compiled_yaml, std::optional<std::filesystem::path> cache_dir,
    std::optional<std::filesystem::path> log_db_path, std::optional<std::filesystem::path> logs_dir);

}  // namespace tarv::interface::evaluate
