// Readiness as files "{asset}.json" holding true or false.
#pragma once

#include <filesystem>

#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class LocalReadinessStore : public ReadinessStore {
 public:
  explicit LocalReadinessStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  std::string debug_text() const override;
  Result<void> write_all(const std::map<std::string, bool>& readiness) override;
  // Entries whose file cannot be read (not UTF-8 included) or does not
  // hold a JSON boolean are skipped; only a directory that cannot be
  // listed fails the read.
  Result<std::map<std::string, bool>> read_all() const override;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarv::storage
