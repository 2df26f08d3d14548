/*
 * Walks the resolved assets twice, keyed by the credentials file each connection names. The first
 * pass collects the distinct files whose mappings must be fetched, and the second copies each
 * asset's job ids from its file's mapping by model name.
 */
#include "runtime/dbt/cloud_assets.hpp"

#include <algorithm>

namespace tarv::dbt {

std::vector<std::string> find_dbt_cloud_credentials(const std::vector<compile::ResolvedAsset>& assets) {
  std::vector<std::string> files;
  for (const auto& asset : assets) {
    if (!asset.connection) continue;
    auto file = asset.connection->dbt_cloud_credentials_file();
    if (file && std::find(files.begin(), files.end(), *file) == files.end()) files.push_back(std::move(*file));
  }
  return files;
}

void apply_cloud_job_mappings(std::vector<compile::ResolvedAsset>& assets, const JobMappings& mappings) {
  for (auto& asset : assets) {
    if (!asset.connection) continue;
    auto file = asset.connection->dbt_cloud_credentials_file();
    if (!file) continue;
    auto mapping = mappings.find(*file);
    // An asset whose file has no mapping, or whose model is absent from it, keeps the ids it held.
    if (mapping == mappings.end()) continue;
    auto ids = mapping->second.find(asset.model_name);
    if (ids != mapping->second.end()) asset.dbt_cloud_job_ids = ids->second;
  }
}

}  // namespace tarv::dbt
