// The sync of one compiled asset, given as its compiled file's text: the
// operation behind `execute_sync_proposal`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/async/awaitable.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::sync {

// Reads the asset, checks the sync type ("sync" only), resolves its sync
// and the stage filter, then either returns the dry run's JSON or: runs
// the running-job guard unless forced, opens the log store when both log
// paths are given, runs the stages, logs them, links the sync to
// `evaluation_id`, and, when no stage list was given, evaluates the
// asset again (its failures ignored). Returns the compact JSON of the
// sync result. Takes no sync lock.
async::Task<Expected<std::string, tarv::sync::SyncError>> sync_from_compiled(
    std::string compiled_yaml, std::string sync_type, std::optional<std::string> stage_list,
    std::optional<std::string> evaluation_id, bool dry_run, bool force,
    std::optional<std::filesystem::path> log_db_path, std::optional<std::filesystem::path> logs_dir,
    std::optional<std::filesystem::path> cache_dir);

}  // namespace tarv::interface::sync
