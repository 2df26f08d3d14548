#include "runtime/serve/halt.hpp"

#include "runtime/compile/load.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/suspended_files.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/local_suspended_store.hpp"

namespace tarv::serve {
namespace {

Expected<std::vector<std::string>, IoError> resume_named(const std::vector<std::string>& names,
                                                        const std::filesystem::path& dir) {
  std::vector<std::string> resumed;
  for (const auto& name : names) {
    const auto path = TARV_TRY(suspended_path(dir, name));
    if (!storage::local::has_metadata(path)) continue;
    TARV_TRY(remove_suspended(dir, name));
    resumed.push_back(name);
  }
  return resumed;
}

Expected<std::vector<std::string>, IoError> resume_all(const std::filesystem::path& dir) {
  auto files = TARV_TRY(list_suspended_files(dir));
  std::vector<std::string> resumed;
  for (const auto& file : files) {
    // The file, not the record's name: a record filed under another name
    // is lifted too, so nothing listed is left behind.
    TARV_TRY(remove_suspended_file(file.path));
    if (resumed.empty() || resumed.back() != file.info.asset_name) resumed.push_back(file.info.asset_name);
  }
  return resumed;
}

}  // namespace

Expected<std::vector<std::string>, ServeError> halt(const std::filesystem::path& target_dir,
                                                   const std::string& reason, const config::TarvDir& tarv_dir) {
  const auto names = TARV_TRY(compile::resolve_compiled_asset_names(target_dir, {}));
  storage::LocalSuspendedStore store(tarv_dir.suspended_dir());
  const std::string suspended_at = platform::time::now_rfc3339();
  std::vector<std::string> halted;
  for (const auto& name : names) {
    if (TARV_TRY(store.exists(name))) continue;
    TARV_TRY(store.write(SuspendedInfo{name, reason, suspended_at, std::nullopt}));
    halted.push_back(name);
  }
  return halted;
}

Expected<std::vector<std::string>, IoError> resume(const std::vector<std::string>& names,
                                                  const config::TarvDir& tarv_dir) {
  if (names.empty()) return resume_all(tarv_dir.suspended_dir());
  return resume_named(names, tarv_dir.suspended_dir());
}

}  // namespace tarv::serve
