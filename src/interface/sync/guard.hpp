// The running-job guard before a sync of an asset that dbt Cloud jobs
// also build (the compiled asset carries `dbtCloudJobIds`).
#pragma once

#include "runtime/async/awaitable.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::sync {

// Passes when the asset carries no job ids. With job ids the asset's
// connection must be a dbt connection naming a dbt Cloud credentials
// file; dbt Cloud is then asked for the runs in progress of those jobs
// (an empty set asks nothing and passes). Any run found refuses the sync
// with the list of runs and the hint to force it; a dbt Cloud failure
// refuses it too. Every refusal is SyncError::DbtCloud.
async::Task<Expected<void, tarv::sync::SyncError>> running_job_guard(compile::CompiledAsset asset);

}  // namespace tarv::interface::sync
