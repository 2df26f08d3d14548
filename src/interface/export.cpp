/*
 * Loads the configuration of a project directory and hands it to the export operations, turning a
 * failure of either step into its display text. The dry run runs at once. The export runs as a
 * coroutine that awaits the export engine. Both to_json overloads share one template that maps
 * each record through the engine's own to_json.
 */
#include "interface/export.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/config/config.hpp"
#include "runtime/export/operations.hpp"

namespace tarv::interface::exporting {

namespace {

// Keeps the records' order, and an empty vector gives an empty JSON array rather than null.
template <class Record>
platform::json::Ordered array_of(const std::vector<Record>& records) {
  platform::json::Ordered array = platform::json::Ordered::array();
  for (const auto& record : records) array.push_back(tarv::exporting::to_json(record));
  return array;
}

}  // namespace

Expected<std::vector<tarv::exporting::DryRunResult>, std::string> export_dry_run(
    const std::filesystem::path& project_dir, const std::optional<std::string>& select) {
  auto config = config::load_config(project_dir);
  if (!config) return fail(config.error().display());
  auto results = tarv::exporting::dry_run_for_config(*config, select);
  if (!results) return fail(results.error().display());
  return std::move(results).value();
}

async::Task<Expected<std::vector<tarv::exporting::ExportResult>, std::string>> export_logs(
    std::filesystem::path project_dir, std::optional<std::string> select, std::string resources_dir) {
  auto config = config::load_config(project_dir);
  if (!config) co_return fail(config.error().display());
  // The configuration and arguments are moved in because none of them is used again after the
  // export starts.
  auto results = co_await tarv::exporting::export_for_config(std::move(config).value(), std::move(resources_dir),
                                                             std::move(select));
  if (!results) co_return fail(results.error().display());
  co_return std::move(results).value();
}

platform::json::Ordered to_json(const std::vector<tarv::exporting::DryRunResult>& results) {
  return array_of(results);
}

platform::json::Ordered to_json(const std::vector<tarv::exporting::ExportResult>& results) {
  return array_of(results);
}

}  // namespace tarv::interface::exporting
