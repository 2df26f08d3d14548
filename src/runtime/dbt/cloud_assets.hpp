// The compile-time side of the dbt Cloud link: which credentials file a
// compilation uses, and how the job mapping reaches the resolved assets.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/compile/compiled.hpp"
#include "runtime/dbt/cloud_mapping.hpp"

namespace tarv::dbt {

// The dbt Cloud credentials file of the first asset, in the given order,
// whose connection is a dbt connection naming one; nothing otherwise. One
// file serves the whole compilation.
std::optional<std::string> find_dbt_cloud_credentials(const std::vector<compile::ResolvedAsset>& assets);

// Gives every asset whose model name is a key of `mapping` a copy of that
// key's job ids; the others keep what they hold. Job steps select dbt
// models by model name, so the model name (not the asset name, which for
// an asset generated from a dbt Origin is "{origin}.{model}") is the key.
void apply_cloud_job_mapping(std::vector<compile::ResolvedAsset>& assets, const JobMapping& mapping);

}  // namespace tarv::dbt
