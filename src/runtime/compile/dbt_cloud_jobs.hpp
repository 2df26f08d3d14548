// The compile step that gives assets the ids of the dbt Cloud jobs that
// build their models.
#pragma once

#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// Fetches the job mapping of every dbt Cloud credentials file that the
// assets' dbt connections name (each file once) and gives each asset the
// job ids of its model in its own connection's account; without such a
// file sends nothing and changes nothing. A failed fetch is "dbt Cloud API
// error: {}" and leaves every asset as it was.
//
// Blocking. On a thread of a runtime's blocking pool (serve compiles
// there) the fetch runs on that runtime; on any other thread on a private
// runtime made for it and dropped before returning. Never call it on a
// runtime worker.
Expected<void, CompileError> map_dbt_cloud_jobs(std::vector<ResolvedAsset>& assets);

}  // namespace tarv::compile
