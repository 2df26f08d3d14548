// The compile step that expands dbt Origins into the resources generated
// from their projects.
#pragma once

#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::compile {

// The loaded resources in their order, followed by those generated from
// every dbt Origin among them (dbt runs once per Origin).
Expected<std::vector<kind::TarvKind>, CompileError> expand_origins(std::vector<kind::TarvKind> resources);

}  // namespace tarv::compile
