/*
 * Stores each condition's cache entry as its own JSON file in a directory per asset. A name too
 * long for a file name is shortened to a prefix plus a SHA-256 digest. Reading loads every file
 * back into a map keyed by condition name. write loops over write_condition, and read undoes the
 * shortening by comparing each record's own name with its file stem.
 */
#include "runtime/storage/local_condition_cache.hpp"

#include "runtime/platform/crypto/encoding.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::storage {

namespace {

// 255 bytes, what common file systems take for a file name, less ".json".
constexpr std::size_t kMaxStemBytes = 250;
// The length of a lowercase hex SHA-256 digest: 32 bytes at two characters each.
constexpr std::size_t kDigestHexBytes = 64;

// The longest start of `text` of whole characters within `max` bytes.
std::string_view head_of(std::string_view text, std::size_t max) {
  std::size_t end = 0;
  while (end < text.size()) {
    // Stepping by decoded characters keeps a multibyte character from being cut at the byte limit.
    const std::size_t next = end + util::decode_utf8_at(text, end).size;
    if (next > max) break;
    end = next;
  }
  return text.substr(0, end);
}

}  // namespace

std::string condition_file_stem(std::string_view condition) {
  if (condition.size() <= kMaxStemBytes) return std::string(condition);
  // 250 - 1 - 64 leaves at most 185 bytes of prefix, so the stem is at most 185 + 1 + 64 = 250
  // bytes.
  std::string stem(head_of(condition, kMaxStemBytes - 1 - kDigestHexBytes));
  stem += '~';
  stem += platform::crypto::hex_lower(platform::crypto::sha256(condition));
  return stem;
}

Result<void> LocalConditionCache::write_condition(const std::string& asset, const std::string& condition,
                                                  const ConditionCacheEntry& entry) {
  TARV_TRY(validate_filename(asset));
  const auto asset_dir = dir_ / asset;
  TARV_TRY(local::create_dir_all(asset_dir));
  auto text = to_pretty_json(entry);
  if (!text) return fail(StorageError::serde(text.error()));
  TARV_TRY(validate_filename(condition));
  return local::write_file_replacing(asset_dir / (condition_file_stem(condition) + ".json"), *text);
}

Result<std::optional<ConditionEntries>> LocalConditionCache::read(const std::string& asset) const {
  TARV_TRY(validate_filename(asset));
  const auto asset_dir = dir_ / asset;
  if (!local::has_metadata(asset_dir)) return std::optional<ConditionEntries>();
  auto entries = TARV_TRY(local::list_json_entries(asset_dir));
  ConditionEntries out;
  for (const auto& entry : entries.value_or(std::vector<local::JsonEntry>{})) {
    auto text = local::read_text(entry.path, local::kRecordBytes);
    if (!text) return fail(StorageError::from_io(std::move(text).error()));
    auto parsed = read_condition_cache_entry(*text);
    if (!parsed) return fail(local::serde_failure_at(entry.path, parsed.error()));
    const std::string& own = parsed->result.condition_name;
    // A file named after the record's own name, or one that is not its made stem, keeps the file's
    // name as its key. A long name whose made stem matches the file is restored in full.
    const bool made_stem = own != entry.stem && condition_file_stem(own) == entry.stem;
    out[made_stem ? own : entry.stem] = std::move(parsed).value();
  }
  // A directory holding no JSON files reads as having no entries, the same as a missing directory.
  if (out.empty()) return std::optional<ConditionEntries>();
  return std::optional<ConditionEntries>(std::move(out));
}

Result<void> LocalConditionCache::write(const std::string& asset, const ConditionEntries& entries) {
  for (const auto& [condition, entry] : entries) TARV_TRY(write_condition(asset, condition, entry));
  return {};
}

}  // namespace tarv::storage
