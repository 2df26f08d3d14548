// The compile-time side of the dbt Cloud link: which credentials files a
// compilation uses, and how the job mappings reach the resolved assets.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/dbt/cloud_mapping.hpp"

namespace tarv::dbt {

// The dbt Cloud credentials files that the assets' dbt connections name,
// each once, in the order of the first asset naming it. Files are told
// apart by their path as written.
std::vector<std::string> find_dbt_cloud_credentials(const std::vector<compile::ResolvedAsset>& assets);

// Credentials file -> the job mapping of its account.
using JobMappings = std::unordered_map<std::string, JobMapping>;

// Gives every asset whose connection names a credentials file a copy of
// the job ids that its model name has in the mapping of that file; the
// others keep what they hold. An asset is never matched against another
// account's jobs, and an asset whose connection names no credentials
// (another warehouse, a dbt connection without dbt Cloud) gets none. Job
// steps select dbt models by model name, so the model name (not the asset
// name, which for an asset generated from a dbt Origin is
// "{origin}.{model}") is the key.
void apply_cloud_job_mappings(std::vector<compile::ResolvedAsset>& assets, const JobMappings& mappings);

}  // namespace tarv::dbt
