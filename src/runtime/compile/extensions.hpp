// The step of a compile that belongs to another area: the resources that
// manage the log export. Until that area exists, it refuses the input it
// cannot handle instead of ignoring it, so no compile silently drops an
// export.
#pragma once

#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/compile/error.hpp"
#include "runtime/config/config.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// The Conditions, Sync and Assets that export the log tables.
Expected<std::vector<kind::TarvKind>, CompileError> export_resources(const config::ExportConfig& settings);

}  // namespace tarv::compile
