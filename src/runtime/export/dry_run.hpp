// The export dry run: per table, how many rows an export would send now.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::exporting {

struct DryRunResult {
  std::string table;
  std::int64_t count = 0;                 // rows after the table's watermark
  std::optional<std::int64_t> file_count;  // sync_logs only: those naming an output file

  bool operator==(const DryRunResult&) const = default;
};

// {"table","count","file_count"}; "file_count" left out when absent.
platform::json::Ordered to_json(const DryRunResult& result);

// Opens the log store (creating the database and its tables when
// missing), then counts each table's rows after its watermark, in the
// order given (all three when none). The first failure ends the run.
Expected<std::vector<DryRunResult>, ExportError> dry_run_all(const std::filesystem::path& db_path,
                                                             const std::filesystem::path& logs_dir,
                                                             const std::filesystem::path& watermarks_dir,
                                                             std::span<const ExportTable> tables);

}  // namespace tarv::exporting
