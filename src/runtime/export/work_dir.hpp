// The private working directory of one export call: a new directory
// "tarv-export-{pid}-XXXXXX" of mode 0700 under the temporary directory,
// removed with everything in it when the object goes. Other local users
// can neither read the exported rows nor plant links in it. The process
// id in the name lets a later export remove the directory of one whose
// process was killed before it could.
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
// 0700, when missing), otherwise /tmp; also /tmp when TMPDIR names
// something that is no directory and cannot be made one.
std::filesystem::path export_temp_dir();

// Removes the working directories in the temporary directory that belong
// to this user and whose process no longer exists. Failures are ignored:
// what stays is tried again by the next export.
void remove_abandoned_work_dirs();

class WorkDir {
 public:
  static Expected<WorkDir, ExportError> create();

  WorkDir(WorkDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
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
  explicit WorkDir(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace tarv::exporting
