// The steps of a compile that belong to other areas: expanding dbt Origins
// into resources and the dbt Cloud job mapping. Until those areas exist,
// each refuses the input it cannot handle instead of ignoring it, so no
// compile silently drops an Origin or the running-job guard of a dbt
// Cloud connection.
#pragma once

#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/config/config.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// The loaded resources in their order, followed by those generated from
// every dbt Origin among them.
Expected<std::vector<kind::TarvKind>, CompileError> expand_origins(std::vector<kind::TarvKind> resources);

// Gives each asset the dbt Cloud jobs that build it, when an asset's dbt
// connection names dbt Cloud credentials; otherwise does nothing.
Expected<void, CompileError> apply_dbt_cloud_jobs(std::vector<ResolvedAsset>& assets);

}  // namespace tarv::compile
