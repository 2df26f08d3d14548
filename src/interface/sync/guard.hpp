// The running-job guard before a sync of an asset that dbt Cloud jobs
// also build (the compiled asset carries `dbtCloudJobIds`).
#pragma once

#include "runtime/compile/compiled.hpp"
#include "runtime/sync/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::sync {

// Passes when the asset carries no job ids. With job ids the asset's
// connection must be a dbt connection naming a dbt Cloud credentials
// file; an empty set of ids then passes without reading it. For a
// non-empty set dbt Cloud would have to be asked for running jobs, and
// this build has no dbt Cloud client: the sync is refused (never waved
// through unchecked), and --force remains the way to run it.
Expected<void, tarv::sync::SyncError> running_job_guard(const compile::CompiledAsset& asset);

}  // namespace tarv::interface::sync
