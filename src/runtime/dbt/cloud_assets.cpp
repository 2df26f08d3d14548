#include "runtime/dbt/cloud_assets.hpp"

namespace tarv::dbt {

std::optional<std::string> find_dbt_cloud_credentials(const std::vector<compile::ResolvedAsset>& assets) {
  for (const auto& asset : assets) {
    if (!asset.connection) continue;
    if (auto file = asset.connection->dbt_cloud_credentials_file()) return file;
  }
  return std::nullopt;
}

void apply_cloud_job_mapping(std::vector<compile::ResolvedAsset>& assets, const JobMapping& mapping) {
  if (mapping.empty()) return;
  for (auto& asset : assets) {
    auto it = mapping.find(asset.model_name);
    if (it != mapping.end()) asset.dbt_cloud_job_ids = it->second;
  }
}

}  // namespace tarv::dbt
