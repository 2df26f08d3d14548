#include "runtime/compile/extensions.hpp"

#include <string>
#include <variant>

namespace tarv::compile {

Expected<std::vector<kind::TarvKind>, CompileError> export_resources(const config::ExportConfig& /*settings*/) {
  return fail(CompileError::io(
      "the export section of tarv.yaml cannot be compiled yet: log export resources are not supported"));
}

}  // namespace tarv::compile
