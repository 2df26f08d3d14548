// Where each selected compiled asset stands: its cached evaluation, the
// rows of its latest sync in the log database and its suspension record.
// Reads local state and the given suspension store only; writes nothing
// (opening an existing log database adds its tables when they are
// missing).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/storage/records.hpp"
#include "runtime/log/store.hpp"
#include "runtime/storage/suspended.hpp"
#include "runtime/status/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::storage { class SuspendedStore; }

namespace tarv::status {

struct AssetStatus {
  std::string asset;
  std::optional<evaluate::AssetEvalResult> evaluation;  // no cache file: absent
  std::vector<log::SyncLogEntry> last_sync;             // oldest first; empty: no sync logged
  std::optional<serve::SuspendedInfo> suspended;        // no record: absent
};

struct StatusResult {
  std::vector<AssetStatus> assets;  // in selection order
};

// {"assets":[{"asset", "evaluation", "lastSync", "suspended"}, ...]}; an
// absent part leaves its key out (never null, never an empty array).
nlohmann::ordered_json to_json(const StatusResult& result);

struct StatusPaths {
  // The evaluation cache; when absent, that of the state directory
  // configured for the working directory.
  std::optional<std::filesystem::path> cache_dir;
  std::filesystem::path db_path;  // a missing file means no sync logged anywhere
  std::filesystem::path logs_dir;
};

// The status of the assets `selectors` pick from `target_dir` (all of
// them, sorted, without selectors), with their records in `suspensions`.
// The first failure ends the call.
Expected<StatusResult, StatusError> asset_status(const std::filesystem::path& target_dir,
                                                 const std::vector<std::string>& selectors,
                                                 const StatusPaths& paths,
                                                 const storage::SuspendedStore& suspensions);

}  // namespace tarv::status
