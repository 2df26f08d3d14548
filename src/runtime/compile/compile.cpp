#include "runtime/compile/compile.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "runtime/compile/categorize.hpp"
#include "runtime/compile/dbt_cloud_jobs.hpp"
#include "runtime/compile/export_step.hpp"
#include "runtime/compile/graph.hpp"
#include "runtime/compile/origins.hpp"
#include "runtime/compile/resolve.hpp"
#include "runtime/compile/resources.hpp"
#include "runtime/compile/state_files.hpp"
#include "runtime/compile/warnings.hpp"
#include "runtime/util/parallel.hpp"
#include "runtime/util/read_file.hpp"

namespace tarv::compile {

namespace {

// Every asset resolved, in list order. Assets are resolved on several
// threads (resolution reads only the maps); the first failure in list
// order is the one returned.
Expected<std::vector<ResolvedAsset>, CompileError> resolve_assets(
    std::vector<std::pair<std::string, kind::AssetSpec>> assets, const AssetNames& asset_names,
    const CategorizedResources& categorized) {
  std::vector<std::optional<Expected<ResolvedAsset, CompileError>>> results(assets.size());
  util::parallel_for(assets.size(), [&](std::size_t i) {
    results[i] = resolve_asset(std::move(assets[i].first), std::move(assets[i].second), asset_names,
                               categorized.connections, categorized.conditions, categorized.syncs);
    return bool(*results[i]);
  });
  std::vector<ResolvedAsset> resolved;
  resolved.reserve(results.size());
  for (auto& result : results) {
    if (!*result) return fail(std::move(result->error()));
    resolved.push_back(std::move(*result).value());
  }
  return resolved;
}

// True when `path` is a regular file (not a link to one) that already
// holds exactly `text`.
bool holds(const std::filesystem::path& path, const std::string& text) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::is_regular_file(status)) return false;
  auto size = std::filesystem::file_size(path, ec);
  if (ec || size != text.size()) return false;
  auto current = read_file_bytes(path);
  return current && *current == text;
}

}  // namespace

Expected<void, CompileError> write_target(const std::filesystem::path& target_dir,
                                          const std::vector<ResolvedAsset>& assets,
                                          const DependencyGraph& graph) {
  for (const auto& asset : assets) TARV_TRY(check_asset_file_name(asset.name));
  std::vector<std::string> texts(assets.size());
  util::parallel_for(assets.size(), [&](std::size_t i) {
    texts[i] = render_compiled_asset(assets[i]);
    return true;
  });
  TARV_TRY(create_assets_dir(target_dir));
  const std::filesystem::path assets_dir = target_dir / "assets";
  remove_write_leftovers(target_dir);
  // A file that already holds its new text is left alone: replacing a
  // file's content is slow on some file systems, and a recompile mostly
  // produces what is there. The others are replaced whole, in asset order,
  // so a failure leaves every earlier file new and every later one as it
  // was.
  std::vector<std::filesystem::path> paths;
  std::vector<std::string_view> changed;
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::filesystem::path path = assets_dir / (assets[i].name + ".yaml");
    if (holds(path, texts[i])) continue;
    paths.push_back(std::move(path));
    changed.push_back(texts[i]);
  }
  TARV_TRY(replace_target_files(paths, changed));
  TARV_TRY(write_graph(target_dir, graph));
  return {};
}

Expected<CompileOutput, CompileError> compile(const std::filesystem::path& resources_dir,
                                              const std::filesystem::path& target_dir,
                                              const std::optional<config::ExportConfig>& export_settings) {
  auto resources = TARV_TRY(load_resources(resources_dir));
  resources = TARV_TRY(expand_origins(std::move(resources)));
  append_export_resources(resources, export_settings);

  auto categorized = TARV_TRY(categorize_resources(std::move(resources)));
  for (const auto& [name, sync] : categorized.syncs) warn_multi_asset_sync(name, sync);

  AssetNames asset_names;
  asset_names.reserve(categorized.assets.size());
  for (const auto& [name, spec] : categorized.assets) asset_names.insert(name);
  TARV_TRY(check_state_files(categorized.assets, asset_names));

  CompileOutput out;
  out.assets = TARV_TRY(resolve_assets(std::move(categorized.assets), asset_names, categorized));
  warn_asset_readiness(out.assets);

  out.graph = build_graph(out.assets);
  TARV_TRY(check_cycles(out.graph));
  TARV_TRY(map_dbt_cloud_jobs(out.assets));

  TARV_TRY(write_target(target_dir, out.assets, out.graph));
  return out;
}

}  // namespace tarv::compile
