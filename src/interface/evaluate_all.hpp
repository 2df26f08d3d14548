// The batch behind the module's evaluate_all: every selected compiled
// asset evaluated at the same time, one job per asset on the runtime's
// blocking pool (assets on one connection bounded by its concurrency
// limit), and the results as one JSON array ordered by asset name;
// or, in a dry run, the conditions each evaluation would run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/async/awaitable.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/dry_run_result.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::evaluate {

// (asset name, compiled YAML text), as the target directory's loader
// gives them, in selection order.
using SelectedAsset = std::pair<std::string, std::string>;

// Loads the selected compiled assets of `target_dir` and evaluates them
// (writing each asset's cache file into `cache_dir`, or the state
// directory's when absent), or with `dry_run` lists their conditions
// without evaluating, connecting or writing anything. Returns a compact
// JSON array whose objects list their keys in byte order: the evaluations
// sorted by asset name, the dry run in selection order.
// Must run on the workers of a Runtime (it uses its blocking pool).
async::Task<Expected<std::string, tarv::evaluate::EvaluateError>> evaluate_all(
    std::filesystem::path target_dir, std::vector<std::string> selectors,
    std::optional<std::filesystem::path> cache_dir, bool dry_run);

// Evaluates every asset at once, each on its own blocking-pool job, and
// awaits them in selection order: the first error in that order is
// returned (later jobs run on to their end, still writing their cache
// files). On success the results, as generic JSON values, sorted by the
// selected asset names (stable, byte order). Results carry no evaluation id.
async::Task<Expected<std::vector<nlohmann::json>, tarv::evaluate::EvaluateError>> evaluate_assets(
    std::vector<SelectedAsset> assets, std::optional<std::filesystem::path> cache_dir);

// The conditions of the asset's drift handlers in evaluation order.
tarv::evaluate::DryRunResult dry_run_asset(const std::string& asset_name,
                                           const std::vector<compile::ResolvedOnDriftEntry>& on_drift);

}  // namespace tarv::interface::evaluate
