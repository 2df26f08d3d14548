// Suspensions as files "{asset}.json" holding the pretty SuspendedInfo.
#pragma once

#include <filesystem>

#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class LocalSuspendedStore : public SuspendedStore {
 public:
  explicit LocalSuspendedStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  std::string debug_text() const override;
  Result<void> write(const SuspendedInfo& info) override;
  Result<std::optional<SuspendedInfo>> read(const std::string& asset) const override;
  Result<void> remove(const std::string& asset) override;
  // Anything at the path counts (a directory too); a failure to look
  // other than "not found" is an error.
  Result<bool> exists(const std::string& asset) const override;
  // The file names before ".json" (a missing directory has none).
  Result<std::vector<std::string>> names() const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarv::storage
