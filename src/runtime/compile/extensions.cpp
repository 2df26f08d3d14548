#include "runtime/compile/extensions.hpp"

#include <string>
#include <variant>

namespace tarv::compile {

Expected<std::vector<kind::TarvKind>, CompileError> expand_origins(std::vector<kind::TarvKind> resources) {
  for (const auto& resource : resources) {
    if (const auto* origin = std::get_if<kind::OriginResource>(&resource)) {
      return fail(CompileError::with_text(
          CompileError::Code::OriginExpansion,
          "dbt Origin '" + origin->metadata.name + "' cannot be expanded: dbt Origins are not supported yet"));
    }
  }
  return resources;
}

Expected<std::vector<kind::TarvKind>, CompileError> export_resources(const config::ExportConfig& /*settings*/) {
  return fail(CompileError::io(
      "the export section of tarv.yaml cannot be compiled yet: log export resources are not supported"));
}

}  // namespace tarv::compile
