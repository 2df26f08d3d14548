// The condition cache: one directory per asset holding one file
// "{condition}.json" per condition with the pretty ConditionCacheEntry.
// Condition names have no bound of length (dbt names a generic test after
// its arguments); one too long for a file name is kept under a file name
// made from it (condition_file_stem), and read back under its own name.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "runtime/storage/stores.hpp"

namespace tarv::storage {

// The stem of the file that holds a condition's record: the name itself
// when "{name}.json" fits in a file name (255 bytes), else the name's
// first whole characters, "~" and the SHA-256 of the whole name in
// hexadecimal, 250 bytes at most.
std::string condition_file_stem(std::string_view condition);

class LocalConditionCache : public ConditionCache {
 public:
  explicit LocalConditionCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  Result<void> write_condition(const std::string& asset, const std::string& condition,
                               const ConditionCacheEntry& entry) override;
  // One unreadable or unparsable condition file fails the whole read.
  // An entry's key is the name of its file without ".json", or the
  // condition name its record holds when the file is that name's made
  // stem.
  Result<std::optional<ConditionEntries>> read(const std::string& asset) const override;
  Result<void> write(const std::string& asset, const ConditionEntries& entries) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarv::storage
