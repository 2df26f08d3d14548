#include "interface/sync/guard.hpp"

namespace tarv::interface::sync {

using tarv::sync::SyncError;

Expected<void, SyncError> running_job_guard(const compile::CompiledAsset& asset) {
  const auto& job_ids = asset.spec.dbt_cloud_job_ids;
  if (!job_ids) return {};
  const std::string& name = asset.metadata.name;
  if (!asset.connection || !asset.connection->dbt_cloud_credentials_file()) {
    return fail(SyncError(SyncError::Code::DbtCloud,
                          "asset '" + name + "' has dbt_cloud_job_ids but no dbt Cloud credentials in connection"));
  }
  if (job_ids->empty()) return {};
  return fail(SyncError(SyncError::Code::DbtCloud,
                        "cannot check dbt Cloud for running jobs that include asset '" + name +
                            "': the dbt Cloud API client is not available in this build\nUse --force to override."));
}

}  // namespace tarv::interface::sync
