#include "runtime/export/work_dir.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <system_error>

namespace tarv::exporting {

namespace fs = std::filesystem;

Expected<WorkDir, ExportError> WorkDir::create() {
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp && *tmp ? fs::path(tmp) : fs::path("/tmp");
  std::string templ = (base / "tarv-export-XXXXXX").string();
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
