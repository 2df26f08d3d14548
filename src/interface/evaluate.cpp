/*
 * Evaluates one compiled asset given as text. evaluate_from_compiled parses it, opens a log store,
 * connects when a connection is named, and collects the conditions with conditions_of. It then
 * hands all of these to evaluate_and_record, which evaluates, writes the cache file and returns
 * the result. Each step returns early with an EvaluateError, so a later step never runs after an
 * earlier failure.
 */
#include "interface/evaluate.hpp"

#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/warehouse/connect.hpp"

namespace tarv::interface::evaluate {

using tarv::evaluate::AssetEvalResult;
using tarv::evaluate::EvaluateError;

Expected<std::shared_ptr<log::LogStore>, EvaluateError> open_log_store(
    const std::optional<std::filesystem::path>& log_db_path, const std::optional<std::filesystem::path>& logs_dir) {
  // A missing path gives a null pointer rather than an error, and the evaluation then runs
  // unlogged.
  if (!log_db_path || !logs_dir) return std::shared_ptr<log::LogStore>();
  auto store = log::LogStore::open(*log_db_path, *logs_dir);
  if (!store) return fail(EvaluateError::from_log(std::move(store).error()));
  return std::make_shared<log::LogStore>(std::move(store).value());
}

async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_and_record(
    std::string asset_name, std::vector<kind::DesiredCondition> conditions,
    std::shared_ptr<const warehouse::Connection> connection, std::shared_ptr<log::LogStore> log_store,
    std::optional<std::filesystem::path> cache_dir) {
  // Only raw pointers go to evaluate_asset, so the shared_ptr parameters of this coroutine keep
  // the connection and store alive across the suspension.
  auto evaluated = co_await tarv::evaluate::evaluate_asset(std::move(asset_name), std::move(conditions),
                                                           connection.get(), log_store.get());
  if (!evaluated) co_return fail(std::move(evaluated).error());
  // The cache directory is resolved here, after evaluation, so a failed evaluation never touches
  // the configuration.
  if (!cache_dir) cache_dir = config::resolve_tarv_dir(".").evaluate_cache_dir();
  storage::LocalCache cache(std::move(*cache_dir));
  // A cache write failure makes the whole call fail, even though the result was computed.
  if (auto written = cache.write(*evaluated); !written) {
    co_return fail(EvaluateError::cache(written.error().display()));
  }
  co_return std::move(evaluated).value();
}

std::vector<kind::DesiredCondition> conditions_of(const compile::CompiledAsset& asset) {
  std::vector<kind::DesiredCondition> out;
  // Nothing is deduplicated: a condition listed under two drift handlers is evaluated twice.
  for (const auto& entry : asset.spec.on_drift) out.insert(out.end(), entry.conditions.begin(), entry.conditions.end());
  return out;
}

async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_from_compiled(
    std::string compiled_yaml, std::optional<std::filesystem::path> cache_dir,
    std::optional<std::filesystem::path> log_db_path, std::optional<std::filesystem::path> logs_dir) {
  auto asset = compile::read_compiled_asset(std::move(compiled_yaml));
  if (!asset) co_return fail(EvaluateError::parse_compiled_asset(asset.error().display()));
  auto store = open_log_store(log_db_path, logs_dir);
  if (!store) co_return fail(std::move(store).error());
  // This stays null when the asset names no connection.
  std::shared_ptr<const warehouse::Connection> connection;
  if (asset->connection) {
    auto made = warehouse::connect(*asset->connection);
    if (!made) co_return fail(EvaluateError::from_connection(std::move(made).error()));
    connection = std::move(made).value();
  }
  auto name = asset->metadata.name;
  auto conditions = conditions_of(*asset);
  co_return co_await evaluate_and_record(std::move(name), std::move(conditions), std::move(connection),
                                         std::move(store).value(), std::move(cache_dir));
}

}  // namespace tarv::interface::evaluate
