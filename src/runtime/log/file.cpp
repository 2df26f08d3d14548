#include "runtime/log/file.hpp"

#include <system_error>

#include "runtime/log/error.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/write_file.hpp"

namespace tarv::log::file {

Expected<SyncLogFilePaths, IoError> write_stage_logs(const std::filesystem::path& logs_dir, std::string_view asset_name,
                                                     std::string_view started_at, std::string_view date,
                                                     sync::Stage stage, std::string_view stdout_bytes,
                                                     std::string_view stderr_bytes) {
  const auto [year, month, day] = split_date(date);
  std::string prefix(started_at);
  for (char& c : prefix) {
    if (c == ':') c = '-';
  }
  prefix += "_";
  prefix += sync::stage_text(stage);

  // The asset name comes from a compiled file: it must stay one component.
  if (auto valid = storage::validate_filename(asset_name); !valid) {
    return fail(IoError::other(valid.error().display()));
  }
  const std::filesystem::path dir = logs_dir / std::string(asset_name) / year / month / day;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(IoError::from(ec));

  SyncLogFilePaths paths{dir / (prefix + ".stdout"), dir / (prefix + ".stderr")};
  TARV_TRY(write_file_bytes(paths.stdout_path, stdout_bytes));
  TARV_TRY(write_file_bytes(paths.stderr_path, stderr_bytes));
  return paths;
}

}  // namespace tarv::log::file
