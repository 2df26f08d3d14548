// Stage output files: logs directory / asset / YYYY / MM / DD /
// "<started at with ':' as '-'>_<stage>.stdout" and ".stderr".
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/sync/stage.hpp"
#include "runtime/util/expected.hpp"
#include "runtime/util/io_error.hpp"

namespace tarv::log {

struct SyncLogFilePaths {
  std::filesystem::path stdout_path;
  std::filesystem::path stderr_path;
};

namespace file {

// Writes the two output files of one stage (creating their directory)
// and returns their paths. `date` must be one accepted by parse_date.
// The stdout file is written first; when it fails the stderr file is
// not written.
Expected<SyncLogFilePaths, IoError> write_stage_logs(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                                     std::string_view started_at, std::string_view date,
                                                     sync::Stage stage, std::string_view stdout_bytes,
                                                     std::string_view stderr_bytes);

}  // namespace file
}  // namespace tarv::log
