#include "runtime/log/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "runtime/log/error.hpp"

namespace tarv::log::file {
namespace {

// Creates or truncates `path` (mode 0666 before the umask) and writes
// all of `bytes`.
Expected<void, IoError> write_whole(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(IoError::last());
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const IoError e = IoError::last();
      ::close(fd);
      return fail(e);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return fail(IoError::last());
  return {};
}

}  // namespace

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

  const std::filesystem::path dir = logs_dir / std::string(asset_name) / year / month / day;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(IoError::from(ec));

  SyncLogFilePaths paths{dir / (prefix + ".stdout"), dir / (prefix + ".stderr")};
  TARV_TRY(write_whole(paths.stdout_path, stdout_bytes));
  TARV_TRY(write_whole(paths.stderr_path, stderr_bytes));
  return paths;
}

}  // namespace tarv::log::file
