// The evaluation cache: one file "{asset}.json" per asset holding the
// pretty AssetEvalResult of its last evaluation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/storage/records.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class LocalCache {
 public:
  explicit LocalCache(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  Result<std::optional<evaluate::AssetEvalResult>> read(const std::string& asset) const;
  // Stored under the result's asset name.
  Result<void> write(const evaluate::AssetEvalResult& result) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarv::storage
