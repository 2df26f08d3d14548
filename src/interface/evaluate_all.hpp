// The batch behind the module's evaluate_all: every selected compiled
// asset evaluated at the same time, one job per asset on the runtime's
// blocking pool (assets on one connection bounded by its concurrency
// limit), and the results ordered by asset name; or, in a dry run, the
// conditions each evaluation would run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/async/awaitable.hpp"
#include "runtime/compile/compiled.hpp"
#include "runtime/evaluate/dry_run_result.hpp"
#include "runtime/evaluate/error.hpp"
#include "runtime/storage/records.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::evaluate {

// (asset name, compiled YAML text), as the target directory's loader
// gives them, in selection order.
using SelectedAsset = std::pair<std::string, std::string>;

// What a batch gives: the evaluations sorted by asset name, or the dry
// run's listings in selection order.
using EvaluateAllResult =
    std::variant<std::vector<tarv::evaluate::AssetEvalResult>, std::vector<tarv::evaluate::DryRunResult>>;

// Loads the selected compiled assets of `target_dir` and evaluates them
// (writing each asset's cache file into `cache_dir`, or the state
// directory's when absent), or with `dry_run` lists their conditions
// without evaluating, connecting or writing anything.
// Must run on the workers of a Runtime (it uses its blocking pool).
async::Task<Expected<EvaluateAllResult, tarv::evaluate::EvaluateError>> evaluate_all(
    std::filesystem::path target_dir, std::vector<std::string> selectors,
    std::optional<std::filesystem::path> cache_dir, bool dry_run);

// The JSON the module returns for a batch: an array of the results in
// their order, whose objects list their keys in byte order at every depth.
platform::json::Ordered to_json(const EvaluateAllResult& result);

// Evaluates every asset at once, each on its own blocking-pool job, and
// awaits them in selection order: the first error in that order is
// returned (later jobs run on to their end, still writing their cache
// files). On success the results sorted by the selected asset names
// (stable, byte order). Results carry no evaluation id.
async::Task<Expected<std::vector<tarv::evaluate::AssetEvalResult>, tarv::evaluate::EvaluateError>> evaluate_assets(
    std::vector<SelectedAsset> assets, std::optional<std::filesystem::path> cache_dir);

// The conditions of the asset's drift handlers in evaluation order.
tarv::evaluate::DryRunResult dry_run_asset(const std::string& asset_name,
                                           const std::vector<compile::ResolvedOnDriftEntry>& on_drift);

}  // namespace tarv::interface::evaluate
