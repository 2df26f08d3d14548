/*
 * Two compile steps that refuse input they cannot handle: any dbt Origin among the resources, and
 * any asset whose connection names dbt Cloud credentials. Otherwise each passes its input through
 * unchanged.
 */
#include "runtime/compile/extensions.hpp"

#include <string>
#include <variant>

namespace tarv::compile {

Expected<std::vector<kind::TarvKind>, CompileError> expand_origins(std::vector<kind::TarvKind> resources) {
  for (const auto& resource : resources) {
    // The first Origin in list order is the one named in the error.
    if (const auto* origin = std::get_if<kind::OriginResource>(&resource)) {
      return fail(CompileError::with_text(
          CompileError::Code::OriginExpansion,
          "dbt Origin '" + origin->metadata.name + "' cannot be expanded: dbt Origins are not supported yet"));
    }
  }
  return resources;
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
  // An asset list with no credential-naming connection succeeds, and no asset is changed.
  return {};
}

}  // namespace tarv::compile
