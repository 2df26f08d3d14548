/*
 * Runs a spec's resolved stages in order under a fresh execution id, collecting each stage's
 * result and stopping at the first nonzero exit.
 */
#include "runtime/sync/execute.hpp"

#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/sync/command.hpp"
#include "runtime/sync/plan.hpp"
#include "runtime/sync/uuid.hpp"

namespace tarv::sync {

async::Task<Expected<SyncExecutionResult, SyncError>> execute_sync_core(std::string asset_name, kind::SyncSpec spec,
                                                                       std::optional<std::vector<Stage>> filter) {
  SyncExecutionResult result;
  result.execution_id = generate_uuid();
  result.asset_name = std::move(asset_name);
  result.success = true;
  for (Stage stage : resolve_stages(spec, filter)) {
    // step_of is not null here, because resolve_stages yields only stages whose step exists.
    kind::SyncStep step = *step_of(spec, stage);
    auto ran = co_await execute_step(stage, std::move(step));
    if (!ran) co_return fail(std::move(ran).error());
    bool failed = ran->exit_code != 0;
    result.stages.push_back(std::move(ran).value());
    // The failing stage's result is pushed before the loop ends, so it is the last entry.
    if (failed) {
      result.success = false;
      break;
    }
  }
  co_return result;
}

}  // namespace tarv::sync
