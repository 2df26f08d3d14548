#include "runtime/storage/local_readiness_store.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "runtime/platform/json/node.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace tarv::storage {

std::string LocalReadinessStore::debug_text() const { return "LocalReadinessStore { dir: " + dir_.string() + " }"; }

// Every record is written to a temporary file first; a flush shared
// with the other writers of the moment makes them durable before they
// are renamed into place (one flush per file made persisting the
// readiness of thousands of one-asset controllers slow). The files go in
// batches, so that the descriptors held across a flush stay few however
// many records and writers there are.
Result<void> LocalReadinessStore::write_all(const std::map<std::string, bool>& readiness) {
  TARV_TRY(local::create_dir_all(dir_));
  std::vector<std::filesystem::path> paths;
  std::vector<std::string_view> contents;
  std::optional<StorageError> invalid;
  for (const auto& [asset, ready] : readiness) {
    if (auto valid = validate_filename(asset); !valid) {
      invalid = std::move(valid).error();
      break;
    }
    paths.push_back(dir_ / (asset + ".json"));
    contents.push_back(ready ? "true" : "false");
  }
  // The entries before an invalid name are written all the same.
  TARV_TRY(local::write_files_replacing(paths, contents));
  if (invalid) return fail(std::move(*invalid));
  return {};
}

Result<std::map<std::string, bool>> LocalReadinessStore::read_all() const {
  std::map<std::string, bool> out;
  auto entries = TARV_TRY(local::list_json_entries(dir_));
  if (!entries) return out;
  for (const auto& entry : *entries) {
    // One entry that cannot be read costs that entry only, not every
    // other asset's restored readiness.
    auto text = local::read_text(entry.path, local::kSmallRecordBytes);
    if (!text) continue;
    auto value = platform::json::parse(*text);
    if (value && value->kind == platform::json::Node::Kind::Boolean) out[entry.stem] = value->boolean;
  }
  return out;
}

}  // namespace tarv::storage
