/*
 * Expands dbt Origins by handing the whole resource list to the dbt generator and returning its
 * result.
 */
#include "runtime/compile/origins.hpp"

#include "runtime/dbt/origin.hpp"

namespace tarv::compile {

Expected<std::vector<kind::TarvKind>, CompileError> expand_origins(std::vector<kind::TarvKind> resources) {
  return dbt::generate(std::move(resources));
}

}  // namespace tarv::compile
