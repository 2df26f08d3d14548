#include "interface/export.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/config/config.hpp"
#include "runtime/export/operations.hpp"
#include "runtime/platform/json/write.hpp"

namespace tarv::interface::exporting {

namespace {

namespace json = platform::json;

template <class Record>
Expected<std::string, std::string> array_text(const std::vector<Record>& records) {
  json::Ordered array = json::Ordered::array();
  for (const auto& record : records) array.push_back(tarv::exporting::to_json(record));
  auto text = json::compact(array);
  if (!text) return fail(text.error().display());
  return std::move(text).value();
}

}  // namespace

Expected<std::string, std::string> export_dry_run(const std::filesystem::path& project_dir,
                                                  const std::optional<std::string>& select) {
  auto config = config::load_config(project_dir);
  if (!config) return fail(config.error().display());
  auto results = tarv::exporting::dry_run_for_config(*config, select);
  if (!results) return fail(results.error().display());
  return array_text(*results);
}

async::Task<Expected<std::string, std::string>> export_logs(std::filesystem::path project_dir,
                                                            std::optional<std::string> select,
                                                            std::string resources_dir) {
  auto config = config::load_config(project_dir);
  if (!config) co_return fail(config.error().display());
  auto results = co_await tarv::exporting::export_for_config(std::move(config).value(), std::move(resources_dir),
                                                             std::move(select));
  if (!results) co_return fail(results.error().display());
  co_return array_text(*results);
}

}  // namespace tarv::interface::exporting
