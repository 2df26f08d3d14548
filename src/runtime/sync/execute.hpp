// Running the chosen stages of a sync spec, the routine shared by the
// module's sync and the reconciliation server.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/kind/sync.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/sync/stage.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::sync {

// Makes a new execution id, then runs the stages `resolve_stages` picks
// (pre, run, post, restricted to `filter`) one after another. The first
// stage that exits with a code other than 0 (or is killed) is the last
// one run and makes the result unsuccessful; a stage that cannot be
// started or waited for ends the routine with its error and the results
// so far are dropped. Writes no log rows or files.
async::Task<Expected<SyncExecutionResult, SyncError>> execute_sync_core(std::string asset_name, kind::SyncSpec spec,
                                                                       std::optional<std::vector<Stage>> filter);

}  // namespace tarv::sync
