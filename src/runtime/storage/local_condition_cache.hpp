// The condition cache: one directory per asset holding one file
// "{condition}.json" per condition with the pretty ConditionCacheEntry.
#pragma once

#include <filesystem>

#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class LocalConditionCache : public ConditionCache {
 public:
  explicit LocalConditionCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  Result<void> write_condition(const std::string& asset, const std::string& condition,
                               const ConditionCacheEntry& entry) override;
  // One unreadable or unparsable condition file fails the whole read.
  Result<std::optional<ConditionEntries>> read(const std::string& asset) const override;
  Result<void> write(const std::string& asset, const ConditionEntries& entries) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarv::storage
