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
#include "runtime/compile/referrers.hpp"
#include "runtime/compile/resolve.hpp"
#include "runtime/compile/resources.hpp"
#include "runtime/compile/state_files.hpp"
#include "runtime/compile/warnings.hpp"
#include "runtime/util/parallel.hpp"

namespace tarv::compile {

namespace {

// Every asset resolved, in list order. Assets are resolved on several
// threads (resolution reads only the maps); the first failure in list
// order is the one returned, naming the asset that failed and its file.
Expected<std::vector<ResolvedAsset>, CompileError> resolve_assets(
    std::vector<std::pair<std::string, kind::AssetSpec>> assets, const AssetNames& asset_names,
    const CategorizedResources& categorized, const Referrers& referrers) {
  std::vector<std::optional<Expected<ResolvedAsset, CompileError>>> results(assets.size());
  util::parallel_for(assets.size(), [&](std::size_t i) {
    results[i] = resolve_asset(assets[i].first, std::move(assets[i].second), asset_names, categorized.connections,
                               categorized.conditions, categorized.syncs);
    return bool(*results[i]);
  });
  std::vector<ResolvedAsset> resolved;
  resolved.reserve(results.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    auto& result = results[i];
    if (!*result) return fail(referrers.name_in(std::move(result->error()), assets[i].first));
    resolved.push_back(std::move(*result).value());
  }
  return resolved;
}

// The changed files are written on several threads: replacing a file
// costs more waiting on the file system than work. The directory takes
// its changes one at a time, but freeing each replaced file, which can
// wait on the disk (put_target_file), goes on side by side.
constexpr unsigned kWriteThreads = 8;

// The writing step; the target's lock is taken once "assets" is made,
// unless `lock` holds it already.
Expected<void, CompileError> write_target_holding(const std::filesystem::path& target_dir,
                                                  const std::vector<ResolvedAsset>& assets,
                                                  const DependencyGraph& graph,
                                                  std::optional<storage::local::DirGuard>& lock) {
  for (const auto& asset : assets) TARV_TRY(check_asset_file_name(asset.name));
  TARV_TRY(create_assets_dir(target_dir));
  if (!lock) lock.emplace(TARV_TRY(lock_target(target_dir)));
  std::vector<std::string> texts(assets.size());
  util::parallel_for(assets.size(), [&](std::size_t i) {
    texts[i] = render_compiled_asset(assets[i]);
    return true;
  });
  const std::filesystem::path assets_dir = target_dir / "assets";
  remove_write_leftovers(target_dir);
  // On failure every file is whole, old or new: those before the first
  // that failed (in asset order) are new, and "graph.json" is as it was.
  std::vector<std::optional<CompileError>> failures(assets.size());
  util::parallel_for(
      assets.size(),
      [&](std::size_t i) {
        auto put = put_target_file(assets_dir / (assets[i].name + ".yaml"), texts[i]);
        if (!put) failures[i] = std::move(put).error();
        return bool(put);
      },
      kWriteThreads);
  for (auto& failure : failures) {
    if (failure) return fail(std::move(*failure));
  }
  return write_graph(target_dir, graph);
}

}  // namespace

Expected<void, CompileError> write_target(const std::filesystem::path& target_dir,
                                          const std::vector<ResolvedAsset>& assets,
                                          const DependencyGraph& graph) {
  std::optional<storage::local::DirGuard> lock;
  return write_target_holding(target_dir, assets, graph, lock);
}

Expected<CompileOutput, CompileError> compile(const std::filesystem::path& resources_dir,
                                              const std::filesystem::path& target_dir,
                                              const std::optional<config::ExportConfig>& export_settings) {
  // Compiles of one target run one at a time from their first read of the
  // resources to their last write, so the target holds what this compile
  // returns. A target not made yet gets its lock once it is made, before
  // anything is written there.
  std::optional<storage::local::DirGuard> lock;
  if (std::error_code ec; std::filesystem::is_directory(target_dir, ec)) lock.emplace(TARV_TRY(lock_target(target_dir)));
  auto loaded = TARV_TRY(load_resources_with_files(resources_dir));
  auto resources = TARV_TRY(expand_origins(std::move(loaded.resources)));
  const std::size_t origin_end = resources.size();
  append_export_resources(resources, export_settings);
  const Referrers referrers(resources, loaded.files, origin_end);

  auto categorized = TARV_TRY(categorize_resources(std::move(resources)));
  for (const auto& [name, sync] : categorized.syncs) warn_multi_asset_sync(name, sync);

  AssetNames asset_names;
  asset_names.reserve(categorized.assets.size());
  for (const auto& [name, spec] : categorized.assets) asset_names.insert(name);
  TARV_TRY(check_state_files(categorized.assets, asset_names));

  CompileOutput out;
  out.assets = TARV_TRY(resolve_assets(std::move(categorized.assets), asset_names, categorized, referrers));
  warn_asset_readiness(out.assets);

  out.graph = build_graph(out.assets);
  TARV_TRY(check_cycles(out.graph));
  TARV_TRY(map_dbt_cloud_jobs(out.assets));

  TARV_TRY(write_target_holding(target_dir, out.assets, out.graph, lock));
  return out;
}

}  // namespace tarv::compile
