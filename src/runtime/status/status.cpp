/*
 * Builds each selected asset's status from its evaluation cache file, its latest sync rows (read
 * from the log database when that file exists) and its suspension record, then renders the result
 * as ordered JSON. asset_status resolves the names, opens the log store once and calls status_of
 * for each name, stopping at the first error.
 */
#include "runtime/status/status.hpp"

#include <nlohmann/json.hpp>

#include "runtime/compile/load.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::status {
namespace {

// The log database when its file exists; without one nothing is created.
Expected<std::optional<log::LogStore>, StatusError> open_log_store_if_present(const StatusPaths& paths) {
  if (!storage::local::has_metadata(paths.db_path)) return std::optional<log::LogStore>();
  auto store = TARV_TRY(log::LogStore::open(paths.db_path, paths.logs_dir));
  return std::optional<log::LogStore>(std::move(store));
}

Expected<AssetStatus, StatusError> status_of(const std::string& name, const storage::LocalCache& cache,
                                             std::optional<log::LogStore>& logs,
                                             const storage::SuspendedStore& suspensions) {
  AssetStatus s;
  s.asset = name;
  s.evaluation = TARV_TRY(cache.read(name));
  // Without a log database the sync rows stay empty, and to_json then leaves them out.
  if (logs) s.last_sync = TARV_TRY(logs->latest_sync_log(name));
  s.suspended = TARV_TRY(suspensions.read(name));
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const StatusResult& result) {
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const auto& a : result.assets) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["asset"] = a.asset;
    // Keys are added only for parts that are present, so an asset with nothing recorded yields
    // just {"asset": name}.
    if (a.evaluation) o["evaluation"] = evaluate::to_json(*a.evaluation);
    if (!a.last_sync.empty()) {
      nlohmann::ordered_json rows = nlohmann::ordered_json::array();
      for (const auto& row : a.last_sync) rows.push_back(log::to_json(row));
      o["lastSync"] = std::move(rows);
    }
    if (a.suspended) o["suspended"] = serve::to_json(*a.suspended);
    assets.push_back(std::move(o));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["assets"] = std::move(assets);
  return out;
}

Expected<StatusResult, StatusError> asset_status(const std::filesystem::path& target_dir,
                                                 const std::vector<std::string>& selectors,
                                                 const StatusPaths& paths,
                                                 const storage::SuspendedStore& suspensions) {
  const auto names = TARV_TRY(compile::resolve_compiled_asset_names(target_dir, selectors));
  auto logs = TARV_TRY(open_log_store_if_present(paths));
  // The working directory's state directory is resolved only when no cache directory is given.
  const storage::LocalCache cache(paths.cache_dir ? *paths.cache_dir
                                                  : config::resolve_tarv_dir(".").evaluate_cache_dir());
  StatusResult result;
  // TARV_TRY returns the first failing asset's error and drops the statuses gathered so far.
  for (const auto& name : names) result.assets.push_back(TARV_TRY(status_of(name, cache, logs, suspensions)));
  return result;
}

}  // namespace tarv::status
