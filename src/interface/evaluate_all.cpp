#include "interface/evaluate_all.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>

#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "interface/evaluate.hpp"
#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/semaphore.hpp"
#include "runtime/async/stop.hpp"
#include "runtime/compile/load.hpp"
#include "runtime/evaluate/connection_semaphores.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/internal_failure.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::interface::evaluate {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::json::Ordered;
using tarv::evaluate::AssetEvalResult;
using tarv::evaluate::DryRunCondition;
using tarv::evaluate::DryRunResult;
using tarv::evaluate::EvaluateError;

namespace {

// A result under the name it was selected by, which orders the batch.
using Evaluated = std::pair<std::string, AssetEvalResult>;
using JobResult = Expected<Evaluated, EvaluateError>;

EvaluateError join_error(const std::string& description) {
  return EvaluateError::serialization("task join error: " + description);
}

// One evaluation, holding a permit of its connection's semaphore (when
// it has one) from before it connects until its cache file is written.
async::Task<Expected<AssetEvalResult, EvaluateError>> evaluate_with_permit(std::shared_ptr<async::Semaphore> semaphore,
                                                                          std::string yaml,
                                                                          std::optional<fs::path> cache_dir) {
  async::Permit permit;
  if (semaphore) permit = co_await semaphore->acquire();
  std::optional<fs::path> no_log_db;
  std::optional<fs::path> no_logs_dir;
  co_return co_await evaluate_from_compiled(std::move(yaml), std::move(cache_dir), std::move(no_log_db),
                                            std::move(no_logs_dir));
}

// One asset, on a blocking-pool thread: blocks that thread on the
// evaluation, which the runtime's workers drive, until it ends or the
// batch is stopped. No log store.
JobResult evaluate_on_pool(async::Runtime* runtime, const std::shared_ptr<async::StopSource>& stop,
                           std::shared_ptr<async::Semaphore> semaphore, std::string name, std::string yaml,
                           std::optional<fs::path> cache_dir) {
  auto result = async::block_on_until_stopped(
      *runtime, evaluate_with_permit(std::move(semaphore), std::move(yaml), std::move(cache_dir)), stop);
  if (!result) return fail(join_error("the evaluation was cancelled").in_asset(std::move(name)));
  if (!*result) return fail(std::move(*result).error().in_asset(std::move(name)));
  return Evaluated(std::move(name), std::move(*result).value());
}

// What the jobs of one batch share with the awaiting side: a slot per
// asset, filled under the mutex, and a doorbell rung after each. A job
// never waits for the awaiting side, which may be gone. When the awaiting
// side is cancelled, `stop` cancels the evaluations (and the processes
// they run).
struct Batch {
  Batch(const asio::any_io_executor& executor, std::size_t jobs) : filled(executor), slots(jobs) {}
  std::mutex mu;
  async::detail::Doorbell filled;
  std::vector<std::optional<JobResult>> slots;
  std::shared_ptr<async::StopSource> stop = std::make_shared<async::StopSource>();

  void fill(std::size_t index, JobResult result) {
    {
      std::lock_guard lock(mu);
      slots[index].emplace(std::move(result));
    }
    filled.ring();
  }

  // The result in slot `index`, once its job has filled it.
  async::Task<JobResult> take(std::size_t index) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (slots[index]) co_return std::move(*slots[index]);
      }
      co_await filled.wait();
    }
  }
};

void run_job(const std::shared_ptr<Batch>& batch, std::size_t index, async::Runtime* runtime,
             std::shared_ptr<async::Semaphore> semaphore, std::string name, std::string yaml,
             std::optional<fs::path> cache_dir) {
  std::optional<JobResult> result;
  try {
    result.emplace(
        evaluate_on_pool(runtime, batch->stop, std::move(semaphore), name, std::move(yaml), std::move(cache_dir)));
  } catch (const std::exception& e) {
    result.emplace(fail(join_error(e.what()).in_asset(name)));
  } catch (...) {
    result.emplace(fail(join_error("the evaluation ended with an unknown failure").in_asset(name)));
  }
  batch->fill(index, std::move(*result));
}

Expected<std::vector<DryRunResult>, EvaluateError> dry_run_results(const std::vector<SelectedAsset>& assets) {
  std::vector<DryRunResult> results;
  results.reserve(assets.size());
  for (const auto& [name, yaml] : assets) {
    auto asset = compile::read_compiled_asset(yaml);
    if (!asset) return fail(EvaluateError::parse_compiled_asset(asset.error().display()).in_asset(name));
    results.push_back(dry_run_asset(asset->metadata.name, asset->spec.on_drift));
  }
  return results;
}

// The writers list keys in declaration order; the module's text lists
// them in byte order, as the sorted-map form of a JSON value keeps them.
Ordered sorted_keys(const Ordered& value) { return Ordered(nlohmann::json(value)); }

template <class Result>
Ordered sorted_array(const std::vector<Result>& results) {
  Ordered array = Ordered::array();
  auto& items = array.get_ref<Ordered::array_t&>();
  items.reserve(results.size());
  for (const auto& result : results) items.push_back(sorted_keys(tarv::evaluate::to_json(result)));
  return array;
}

}  // namespace

DryRunResult dry_run_asset(const std::string& asset_name, const std::vector<compile::ResolvedOnDriftEntry>& on_drift) {
  DryRunResult result{asset_name, {}};
  for (const auto& entry : on_drift) {
    for (const auto& condition : entry.conditions) {
      result.conditions.push_back(DryRunCondition{condition.name(), condition});
    }
  }
  return result;
}

async::Task<Expected<std::vector<AssetEvalResult>, EvaluateError>> evaluate_assets(
    std::vector<SelectedAsset> assets, std::optional<fs::path> cache_dir) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  async::Runtime* runtime = async::Runtime::of(executor);
  if (!runtime) throw InternalFailure("the batch evaluation runs outside a runtime");
  auto pool = runtime->blocking();
  auto batch = std::make_shared<Batch>(executor, assets.size());
  // Assets on one connection share its limit (one at a time on a DuckDB
  // file, whose lock would make concurrent evaluations fail).
  auto semaphores = tarv::evaluate::connection_semaphores(assets);

  // Every job starts before the first one is awaited.
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::shared_ptr<async::Semaphore> semaphore;
    if (auto it = semaphores.find(assets[i].first); it != semaphores.end()) semaphore = it->second;
    bool queued = pool->submit([batch, i, runtime, semaphore, name = assets[i].first,
                                yaml = std::move(assets[i].second), cache_dir]() mutable {
      run_job(batch, i, runtime, std::move(semaphore), std::move(name), std::move(yaml), std::move(cache_dir));
    });
    if (!queued) batch->fill(i, fail(join_error("the blocking pool is shut down").in_asset(assets[i].first)));
  }

  // Awaited in selection order: the first error in that order wins, and
  // the jobs after it run on unobserved.
  std::vector<Evaluated> results;
  results.reserve(assets.size());
  for (std::size_t i = 0; i < assets.size(); ++i) {
    std::optional<JobResult> result;
    try {
      result.emplace(co_await batch->take(i));
    } catch (...) {
      batch->stop->request();  // cancelled: the evaluations end with it
      throw;
    }
    if (!*result) co_return fail(std::move(*result).error());
    results.push_back(std::move(*result).value());
  }

  std::stable_sort(results.begin(), results.end(),
                   [](const Evaluated& a, const Evaluated& b) { return a.first < b.first; });
  std::vector<AssetEvalResult> sorted;
  sorted.reserve(results.size());
  for (auto& [name, result] : results) sorted.push_back(std::move(result));
  co_return sorted;
}

async::Task<Expected<EvaluateAllResult, EvaluateError>> evaluate_all(fs::path target_dir,
                                                                     std::vector<std::string> selectors,
                                                                     std::optional<fs::path> cache_dir, bool dry_run) {
  auto assets = compile::load_compiled_assets(target_dir, selectors);
  if (!assets) co_return fail(EvaluateError::compile(assets.error().display()));
  if (dry_run) {
    auto listed = dry_run_results(*assets);
    if (!listed) co_return fail(std::move(listed).error());
    co_return EvaluateAllResult(std::move(listed).value());
  }
  auto evaluated = co_await evaluate_assets(std::move(assets).value(), std::move(cache_dir));
  if (!evaluated) co_return fail(std::move(evaluated).error());
  co_return EvaluateAllResult(std::move(evaluated).value());
}

Ordered to_json(const EvaluateAllResult& result) {
  return std::visit([](const auto& results) { return sorted_array(results); }, result);
}

}  // namespace tarv::interface::evaluate
