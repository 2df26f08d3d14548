#include "runtime/storage/local_readiness_store.hpp"

#include "runtime/platform/json/node.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace tarv::storage {

std::string LocalReadinessStore::debug_text() const { return "LocalReadinessStore { dir: " + dir_.string() + " }"; }

Result<void> LocalReadinessStore::write_all(const std::map<std::string, bool>& readiness) {
  TARV_TRY(local::create_dir_all(dir_));
  for (const auto& [asset, ready] : readiness) {
    TARV_TRY(validate_filename(asset));
    TARV_TRY(local::write_file_replacing(dir_ / (asset + ".json"), ready ? "true" : "false"));
  }
  return {};
}

Result<std::map<std::string, bool>> LocalReadinessStore::read_all() const {
  std::map<std::string, bool> out;
  auto entries = TARV_TRY(local::list_json_entries(dir_));
  if (!entries) return out;
  for (const auto& entry : *entries) {
    // One entry that cannot be read costs that entry only, not every
    // other asset's restored readiness.
    auto text = local::read_text(entry.path);
    if (!text) continue;
    auto value = platform::json::parse(*text);
    if (value && value->kind == platform::json::Node::Kind::Boolean) out[entry.stem] = value->boolean;
  }
  return out;
}

}  // namespace tarv::storage
