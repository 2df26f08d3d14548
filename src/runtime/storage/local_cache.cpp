/*
 * Reads and writes one asset's evaluation result as "{asset}.json" in the cache directory,
 * checking the asset name with validate_filename before it is used in a path.
 */
#include "runtime/storage/local_cache.hpp"

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace tarv::storage {

Result<std::optional<evaluate::AssetEvalResult>> LocalCache::read(const std::string& asset) const {
  TARV_TRY(validate_filename(asset));
  const auto path = dir_ / (asset + ".json");
  // A missing file means no cached result, not an error.
  if (!local::has_metadata(path)) return std::optional<evaluate::AssetEvalResult>();
  auto text = local::read_text(path, local::kRecordBytes);
  if (!text) return fail(StorageError::from_io(std::move(text).error()));
  auto result = evaluate::read_asset_eval_result(*text);
  // A file that does not parse fails with its path added to the message.
  if (!result) return fail(local::serde_failure_at(path, result.error()));
  return std::optional<evaluate::AssetEvalResult>(std::move(result).value());
}

Result<void> LocalCache::write(const evaluate::AssetEvalResult& result) const {
  TARV_TRY(local::create_dir_all(dir_));
  TARV_TRY(validate_filename(result.asset_name));
  auto text = evaluate::to_pretty_json(result);
  if (!text) return fail(StorageError::serde(text.error()));
  // The content goes to a temporary file that is flushed and then renamed over the target, so a
  // reader sees either the old file or the new one.
  return local::write_file_replacing(dir_ / (result.asset_name + ".json"), *text);
}

}  // namespace tarv::storage
