#include "runtime/export/work_dir.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "runtime/export/engine.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/util/env.hpp"
#include "runtime/util/outside_text.hpp"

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

// Why another local user could move or replace `dir` itself (empty when
// nobody can), as stat gives it: a directory of another user (root's
// sticky directories such as /tmp excepted), or one that others may write
// to without the sticky bit that keeps them from renaming our entries.
std::string unsafe_dir_reason(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return "not a directory";
  const bool sticky = (st.st_mode & S_ISVTX) != 0;
  if (st.st_uid != ::geteuid() && !(st.st_uid == 0 && sticky)) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky) return "writable by other users";
  return "";
}

// The same for a directory above it, which could be renamed away with
// everything below: it must belong to this user or root, and others may
// write to it only with the sticky bit.
std::string unsafe_parent_reason(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return "owned by another user";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) return "writable by other users";
  return "";
}

std::string os_reason(int err) { return std::error_code(err, std::generic_category()).message(); }

// Why another local user could move or replace what an export puts in
// `dir` (empty when nobody can), judged as an ssh client judges the path
// of a key: the directory with its links resolved, then every directory
// above it up to the root; a reason about one of those names it. On
// success `real` is the resolved directory, the one that was judged.
std::string unsafe_reason(const fs::path& dir, fs::path& real) {
  std::error_code ec;
  real = fs::canonical(dir, ec);
  if (ec) return IoError::from(ec).message;
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) return os_reason(errno);
  if (std::string why = unsafe_dir_reason(st); !why.empty()) return why;
  for (fs::path above = real.parent_path(); ; above = above.parent_path()) {
    if (::stat(above.c_str(), &st) != 0) return "parent " + util::shown_path(above) + ": " + os_reason(errno);
    if (std::string why = unsafe_parent_reason(st); !why.empty()) return "parent " + util::shown_path(above) + " " + why;
    if (above == above.root_path()) return "";
  }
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

// The directory opened without following a link, or -1.
int open_dir(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

// Whether `dir` (a work directory of this user) was left behind: no
// export holds its lock, and its process is not alive here either (an
// export of an earlier version held no lock). A lock held by a process in
// another pid namespace is seen all the same. Removes it while holding
// the lock itself.
void remove_if_abandoned(const fs::path& dir, pid_t pid) {
  const int fd = open_dir(dir);
  if (fd < 0) return;
  struct stat st {};
  const bool ours = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
  if (ours && ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::kill(pid, 0) != 0 && errno == ESRCH) {
    std::error_code removed;
    fs::remove_all(dir, removed);
  }
  ::close(fd);  // drops the lock
}

// Renames `from` to `to` unless `to` exists (EEXIST then).
bool rename_new(const std::string& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;  // EINVAL: a file system without the flag
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

Expected<fs::path, ExportError> export_temp_dir() {
  const auto tmp = env_value("TMPDIR");
  fs::path real;
  if (tmp) {
    const fs::path base(*tmp);
    std::string why = make_private_dirs(base) ? unsafe_reason(base, real) : "cannot be made a directory";
    if (why.empty()) return real;
    log::warn(kExportTarget, "export: TMPDIR is not safe for the export's files, using the system's",
              {{"dir", base.string()}, {"reason", why}});
  }
  std::string why = unsafe_reason(kSystemTemp, real);
  if (!why.empty()) {
    return fail(ExportError::message("temporary directory " + kSystemTemp.string() +
                                     " is not safe for the export's files: " + why));
  }
  return real;
}

void remove_abandoned_work_dirs(const fs::path& base) {
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return;
  const pid_t self = ::getpid();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const pid_t pid = owner_pid(it->path().filename().native());
    if (pid == 0 || pid == self) continue;
    remove_if_abandoned(it->path(), pid);
  }
}

// The directory is made under a hidden name, locked, and only then given
// its name: a cleaner never sees it unlocked.
Expected<WorkDir, ExportError> WorkDir::create() {
  return create(TARV_TRY(export_temp_dir()));
}

Expected<WorkDir, ExportError> WorkDir::create(const fs::path& base) {
  const std::string name = std::string(kPrefix) + std::to_string(::getpid()) + "-";
  for (;;) {
    std::string hidden = (base / ("." + name + "XXXXXX")).string();
    if (::mkdtemp(hidden.data()) == nullptr) return fail(ExportError(io_error_at(base, IoError::last())));
    const int fd = open_dir(hidden);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      IoError e = io_error_at(hidden, IoError::last());
      if (fd >= 0) ::close(fd);
      ::rmdir(hidden.c_str());
      return fail(ExportError(e));
    }
    const fs::path path = base / (name + hidden.substr(hidden.size() - 6));
    if (rename_new(hidden, path)) return WorkDir(path, fd);
    const int err = errno;
    IoError e = io_error_at(path, IoError::last());
    ::close(fd);
    ::rmdir(hidden.c_str());
    if (err != EEXIST) return fail(ExportError(e));
  }
}

WorkDir::~WorkDir() {
  if (!path_.empty()) {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

fs::path WorkDir::jsonl_path(ExportTable table) const { return path_ / (std::string(table_name(table)) + ".jsonl"); }

Expected<OwnedFile, ExportError> WorkDir::create_jsonl(ExportTable table) const {
  const fs::path path = jsonl_path(table);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(ExportError(io_error_at(path, IoError::last())));
  std::FILE* file = ::fdopen(fd, "w");
  if (!file) {
    IoError e = io_error_at(path, IoError::last());
    ::close(fd);
    return fail(ExportError(e));
  }
  return OwnedFile(file);
}

}  // namespace tarv::exporting
