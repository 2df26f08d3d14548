// Suspensions as files "{asset}.json" holding the pretty SuspendedInfo.
//
// Every write, create and remove_if_unchanged runs under an flock(2) on
// the directory's guard file ".guard" (see local::DirGuard): a record
// judged under it is the record replaced or removed, so a server that
// lifts its own suspension never removes a halt written over it
// meanwhile, by whatever process. remove (resume) deletes whatever is
// there and takes no guard.
#pragma once

#include <filesystem>

#include "runtime/storage/local_files.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class LocalSuspendedStore : public SuspendedStore {
 public:
  explicit LocalSuspendedStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  std::string debug_text() const override;
  Result<void> write(const SuspendedInfo& info) override;
  Result<bool> create(const SuspendedInfo& info) override;
  // A file that is no record is Serde (it does not parse) or Unreadable
  // (see local::read_record_text); a failure to read it is Io.
  Result<std::optional<SuspendedInfo>> read(const std::string& asset) const override;
  Result<void> remove(const std::string& asset) override;
  // A file that is no record (does not parse, or cannot be read as one) is
  // not `seen`: it stays. A failure to read it is an error.
  Result<bool> remove_if_unchanged(const std::string& asset, const SuspendedInfo& seen) override;
  // Anything at the path counts (a directory too); a failure to look
  // other than "not found" is an error.
  Result<bool> exists(const std::string& asset) const override;
  // The file names before ".json" (a missing directory has none).
  Result<std::vector<std::string>> names() const override;

 private:
  // Creates the directory and takes its guard.
  Result<local::DirGuard> guarded() const;
  Result<void> write_unguarded(const SuspendedInfo& info) const;

  std::filesystem::path dir_;
};

}  // namespace tarv::storage
