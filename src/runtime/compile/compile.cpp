#include "runtime/compile/compile.hpp"

#include <utility>

#include "runtime/compile/categorize.hpp"
#include "runtime/compile/extensions.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/compile/resolve.hpp"
#include "runtime/compile/resources.hpp"
#include "runtime/compile/warnings.hpp"

namespace tarv::compile {

Expected<void, CompileError> write_target(const std::filesystem::path& target_dir,
                                          const std::vector<ResolvedAsset>& assets,
                                          const DependencyGraph& graph) {
  for (const auto& asset : assets) TARV_TRY(check_asset_file_name(asset.name));
  TARV_TRY(create_assets_dir(target_dir));
  for (const auto& asset : assets) TARV_TRY(write_compiled_asset(target_dir, asset));
  TARV_TRY(write_graph(target_dir, graph));
  return {};
}

Expected<CompileOutput, CompileError> compile(const std::filesystem::path& resources_dir,
                                              const std::filesystem::path& target_dir,
                                              const std::optional<config::ExportConfig>& export_settings) {
  auto resources = TARV_TRY(load_resources(resources_dir));
  resources = TARV_TRY(expand_origins(std::move(resources)));
  if (export_settings) {
    auto generated = TARV_TRY(export_resources(*export_settings));
    for (auto& resource : generated) resources.push_back(std::move(resource));
  }

  auto categorized = TARV_TRY(categorize_resources(std::move(resources)));
  for (const auto& [name, sync] : categorized.syncs) warn_multi_asset_sync(name, sync);

  AssetNames asset_names;
  asset_names.reserve(categorized.assets.size());
  for (const auto& [name, spec] : categorized.assets) asset_names.insert(name);

  CompileOutput out;
  out.assets.reserve(categorized.assets.size());
  for (auto& [name, spec] : categorized.assets) {
    out.assets.push_back(TARV_TRY(resolve_asset(std::move(name), std::move(spec), asset_names,
                                                categorized.connections, categorized.conditions,
                                                categorized.syncs)));
  }
  warn_asset_readiness(out.assets);

  out.graph = build_graph(out.assets);
  TARV_TRY(check_cycles(out.graph));
  TARV_TRY(apply_dbt_cloud_jobs(out.assets));

  TARV_TRY(write_target(target_dir, out.assets, out.graph));
  return out;
}

}  // namespace tarv::compile
