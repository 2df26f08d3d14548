#include "runtime/export/work_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

namespace tarv::exporting {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "tarv-export-";
const fs::path kSystemTemp = "/tmp";

bool is_dir(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents with mode 0700.
bool make_private_dirs(const fs::path& path) {
  if (path.empty() || is_dir(path)) return !path.empty();
  if (path.has_parent_path() && path.parent_path() != path && !make_private_dirs(path.parent_path())) return false;
  return ::mkdir(path.c_str(), 0700) == 0 || (errno == EEXIST && is_dir(path));
}

// The pid in "tarv-export-{pid}-XXXXXX", or 0 for any other name.
pid_t owner_pid(std::string_view name) {
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  const auto dash = name.find('-');
  if (dash == 0 || dash == std::string_view::npos || name.size() - dash - 1 != 6) return 0;
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  return pid;
}

}  // namespace

fs::path export_temp_dir() {
  const char* tmp = std::getenv("TMPDIR");
  if (!tmp || !*tmp) return kSystemTemp;
  const fs::path base(tmp);
  return make_private_dirs(base) ? base : kSystemTemp;
}

void remove_abandoned_work_dirs() {
  const fs::path base = export_temp_dir();
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const pid_t pid = owner_pid(it->path().filename().native());
    if (pid == 0 || pid == self) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to judge
    std::error_code removed;
    fs::remove_all(it->path(), removed);
  }
}

Expected<WorkDir, ExportError> WorkDir::create() {
  std::string templ = (export_temp_dir() / (std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) return fail(ExportError(IoError::last()));
  return WorkDir(fs::path(templ));
}

WorkDir::~WorkDir() {
  if (path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);
}

fs::path WorkDir::jsonl_path(ExportTable table) const { return path_ / (std::string(table_name(table)) + ".jsonl"); }

Expected<OwnedFile, ExportError> WorkDir::create_jsonl(ExportTable table) const {
  const fs::path path = jsonl_path(table);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ExportError(IoError::last()));
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    IoError e = IoError::last();
    ::close(fd);
    return fail(ExportError(e));
  }
  return OwnedFile(file);
}

}  // namespace tarv::exporting
