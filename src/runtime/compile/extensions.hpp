// The steps of a compile that belong to other areas: expanding dbt Origins
// into resources and the resources that manage the log export. Until those
// areas exist, each refuses the input it cannot handle instead of ignoring
// it, so no compile silently drops an Origin or an export.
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

// The Conditions, Sync and Assets that export the log tables.
Expected<std::vector<kind::TarvKind>, CompileError> export_resources(const config::ExportConfig& settings);

}  // namespace tarv::compile
