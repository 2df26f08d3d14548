// The log export as the module reaches it: the configuration of a project
// directory loaded, the operation run, and its results as compact JSON
// arrays. Failures are the display texts the host raises.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/async/awaitable.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::exporting {

// The dry run of the configuration in `project_dir`: [{"table","count"
// [,"file_count"]}, …].
Expected<std::string, std::string> export_dry_run(const std::filesystem::path& project_dir,
                                                  const std::optional<std::string>& select);

// An export now with the configuration in `project_dir`:
// [{"table","rows_exported"}, …].
async::Task<Expected<std::string, std::string>> export_logs(std::filesystem::path project_dir,
                                                            std::optional<std::string> select,
                                                            std::string resources_dir);

}  // namespace tarv::interface::exporting
