// The private working directory of one export call: a new directory
// "tarv-export-{pid}-XXXXXX" of mode 0700 under the temporary directory,
// removed with everything in it when the object goes. Other local users
// can neither read the exported rows nor plant links in it. The export
// holds a lock (flock) on the directory for its whole life: a later
// export removes only directories whose lock nobody holds, so that a live
// export is seen even from another pid namespace sharing the directory.
#pragma once

#include <cstdio>
#include <filesystem>
#include <memory>

#include "runtime/export/error.hpp"
#include "runtime/export/table.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::exporting {

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using OwnedFile = std::unique_ptr<std::FILE, FileCloser>;

// The temporary directory: TMPDIR when set and not empty (created, mode
// 0700, when missing), otherwise /tmp, with its links resolved. A
// directory is used only when no other user could move or replace what is
// put in it: owned by this user (or root's and sticky, as /tmp), and not
// writable by others unless sticky; and every directory above it owned by
// this user or root, and not writable by others unless sticky. When TMPDIR
// is not such a directory (or cannot be made one), a WARN "export: TMPDIR
// is not safe for the export's files, using the system's" (fields `dir`,
// `reason`; a reason about a directory above it names that one: "parent
// /a writable by other users") and /tmp; when /tmp is not, an I/O error
// naming it.
Expected<std::filesystem::path, ExportError> export_temp_dir();

// Removes the working directories in `base` (the temporary directory) that belong
// to this user, whose lock no export holds and whose process is not
// alive in this pid namespace. Failures are ignored: what stays is tried
// again by the next export.
void remove_abandoned_work_dirs(const std::filesystem::path& base);

class WorkDir {
 public:
  // In export_temp_dir(), or in `base`.
  static Expected<WorkDir, ExportError> create();
  static Expected<WorkDir, ExportError> create(const std::filesystem::path& base);

  WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)), lock_fd_(other.lock_fd_) {
    other.path_.clear();
    other.lock_fd_ = -1;
  }
  WorkDir& operator=(WorkDir&&) = delete;
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir();

  const std::filesystem::path& path() const { return path_; }

  // "{table}.jsonl" in the directory.
  std::filesystem::path jsonl_path(ExportTable table) const;

  // Creates the table's file anew (mode 0600, never through a link, never
  // an existing file: one left by an earlier table is removed first) and
  // opens it for writing.
  Expected<OwnedFile, ExportError> create_jsonl(ExportTable table) const;

 private:
  WorkDir(std::filesystem::path path, int lock_fd) : path_(std::move(path)), lock_fd_(lock_fd) {}
  std::filesystem::path path_;
  int lock_fd_ = -1;  // the open directory, holding its lock
};

}  // namespace tarv::exporting
