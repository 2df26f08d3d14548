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

// The paths of the two output files of one stage; fails when the asset
// name is not one path component. `date` must be one accepted by
// parse_date.
Expected<SyncLogFilePaths, IoError> stage_log_paths(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                                    std::string_view started_at, std::string_view date,
                                                    sync::Stage stage);

// Writes one output file, creating its directory; a file left half-written
// (no space, an I/O error) is removed. The error is the system's alone:
// the caller knows the path.
Expected<void, IoError> write_stage_file(const std::filesystem::path& path, std::string_view bytes);

// Writes the two output files of one stage and returns their paths. The
// stdout file is written first; when it fails the stderr file is not
// written. An error names the file ("{path}: {text}").
Expected<SyncLogFilePaths, IoError> write_stage_logs(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                                     std::string_view started_at, std::string_view date,
                                                     sync::Stage stage, std::string_view stdout_bytes,
                                                     std::string_view stderr_bytes);

}  // namespace file
}  // namespace tarv::log
