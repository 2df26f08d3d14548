// The log export as the module reaches it: the configuration of a project
// directory loaded and the operation run. Failures are the display texts
// the host raises.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/export/dry_run.hpp"
#include "runtime/export/engine.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::interface::exporting {

// The dry run of the configuration in `project_dir`.
Expected<std::vector<tarv::exporting::DryRunResult>, std::string> export_dry_run(
    const std::filesystem::path& project_dir, const std::optional<std::string>& select);

// An export now with the configuration in `project_dir`.
async::Task<Expected<std::vector<tarv::exporting::ExportResult>, std::string>> export_logs(
    std::filesystem::path project_dir, std::optional<std::string> select, std::string resources_dir);

// The JSON arrays the module returns: [{"table","count"[,"file_count"]}, …]
// and [{"table","rows_exported"}, …].
platform::json::Ordered to_json(const std::vector<tarv::exporting::DryRunResult>& results);
platform::json::Ordered to_json(const std::vector<tarv::exporting::ExportResult>& results);

}  // namespace tarv::interface::exporting
