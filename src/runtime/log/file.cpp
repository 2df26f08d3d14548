/*
 * Builds and writes the stdout and stderr files of one sync stage. stage_log_paths turns the asset
 * name, start time, date and stage into a dated directory and two file names, refusing an asset
 * name that is not a single path component. write_stage_logs takes those paths and writes both
 * files through write_stage_file, which creates the directory and removes a file left truncated by
 * certain write errors.
 */
#include "runtime/log/file.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "runtime/log/error.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/write_file.hpp"

namespace tarv::log::file {

Expected<SyncLogFilePaths, IoError> stage_log_paths(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                                    std::string_view started_at, std::string_view date,
                                                    sync::Stage stage) {
  const auto [year, month, day] = split_date(date);
  std::string prefix(started_at);
  // ':' is replaced, so a start time such as "12:30:05" becomes "12-30-05" in the file name, which
  // then ends in "_" and the stage text.
  for (char& c : prefix) {
    if (c == ':') c = '-';
  }
  prefix += "_";
  prefix += sync::stage_text(stage);

  // The asset name comes from a compiled file: it must stay one component.
  if (auto valid = storage::validate_filename(asset_name); !valid) {
    return fail(IoError::other(valid.error().display()));
  }
  // For example, asset "web", date pieces Y, M, D give logs_dir/web/Y/M/D, holding
  // "<prefix>.stdout" and "<prefix>.stderr".
  const std::filesystem::path dir = logs_dir / std::string(asset_name) / year / month / day;
  return SyncLogFilePaths{dir / (prefix + ".stdout"), dir / (prefix + ".stderr")};
}

Expected<void, IoError> write_stage_file(const std::filesystem::path& path, std::string_view bytes) {
  std::error_code ec;
  // create_directories succeeds when the directories already exist; only a real failure sets ec.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return fail(IoError::from(ec));
  auto written = write_file_bytes(path, bytes);
  if (!written) {
    // A write that ran out of space or failed half-way left a truncated
    // file behind.
    const int code = written.error().os_code;
    // Only these error codes remove the file; any other failure leaves whatever was written, and
    // the unlink result is ignored.
    if (code == ENOSPC || code == EDQUOT || code == EFBIG || code == EIO) ::unlink(path.c_str());
  }
  // The write's own error comes back, not anything from the removal.
  return written;
}

Expected<SyncLogFilePaths, IoError> write_stage_logs(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                                     std::string_view started_at, std::string_view date,
                                                     sync::Stage stage, std::string_view stdout_bytes,
                                                     std::string_view stderr_bytes) {
  SyncLogFilePaths paths = TARV_TRY(stage_log_paths(logs_dir, asset_name, started_at, date, stage));
  // Prefixes the path to the system error, giving the "{path}: {text}" form.
  const auto write_named = [](const std::filesystem::path& path, std::string_view bytes) -> Expected<void, IoError> {
    auto written = write_stage_file(path, bytes);
    if (!written) return fail(io_error_at(path, std::move(written).error()));
    return written;
  };
  // If stdout fails, stderr is not attempted and a stdout file already written stays on disk.
  TARV_TRY(write_named(paths.stdout_path, stdout_bytes));
  TARV_TRY(write_named(paths.stderr_path, stderr_bytes));
  return paths;
}

}  // namespace tarv::log::file
