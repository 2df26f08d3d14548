#include "runtime/compile/extensions.hpp"

#include <string>
#include <variant>

namespace tarv::compile {

Expected<std::vector<kind::TarvKind>, CompileError> export_resources(const config::ExportConfig& /*settings*/) {
  return fail(CompileError::io(
      "the export section of tarv.yaml cannot be compiled yet: log export resources are not supported"));
}

Expected<void, CompileError> apply_dbt_cloud_jobs(std::vector<ResolvedAsset>& assets) {
  for (const auto& asset : assets) {
    if (!asset.connection) continue;
    if (auto file = asset.connection->dbt_cloud_credentials_file()) {
      return fail(CompileError::with_text(
          CompileError::Code::DbtCloud,
          "connection '" + asset.connection->name() +
              "' names dbt Cloud credentials, but the dbt Cloud job mapping is not supported yet"));
    }
  }
  return {};
}

}  // namespace tarv::compile
