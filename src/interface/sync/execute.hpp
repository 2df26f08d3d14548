// The sync of one compiled asset, given as its compiled file's text: the
// operation behind `execute_sync_proposal`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "runtime/async/awaitable.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::sync {

struct SyncOptions {
  std::string sync_type;                     // "sync" is the only one
  std::optional<std::string> stage_list;     // comma-separated stages; none runs them all
  std::optional<std::string> evaluation_id;  // the evaluation the sync answers, linked in the log
  bool dry_run = false;
  bool force = false;  // skip the running-job guard
  // The log store, used only when both are given.
  std::optional<std::filesystem::path> log_db_path;
  std::optional<std::filesystem::path> logs_dir;
  // The evaluation cache of the evaluation after the sync (by default the
  // state directory's).
  std::optional<std::filesystem::path> cache_dir;
};

// What a sync gives: the stages a dry run would run, or what ran.
using SyncOutcome = std::variant<tarv::sync::DryRunSyncResult, tarv::sync::SyncExecutionResult>;

// Reads the asset, checks the sync type, resolves its sync and the stage
// filter, then either returns the dry run or: runs the running-job guard
// unless forced, opens the log store, runs the stages, logs them, links
// the sync to the evaluation id, and, when no stage list was given,
// evaluates the asset again (its failures ignored; a logged evaluation is
// linked too). Returns the sync result. Takes no sync lock.
async::Task<Expected<SyncOutcome, tarv::sync::SyncError>> sync_from_compiled(std::string compiled_yaml,
                                                                            SyncOptions options);

}  // namespace tarv::interface::sync
