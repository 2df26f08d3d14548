// Sync locks as files "{name}.lock" in one directory, shared by every
// process that uses the same state directory.
//
// A lock file is never visible half-written: the record is written to a
// temporary file and published with link(2), which fails when the lock is
// held. Removing a lock file (taking over an expired or damaged one, or
// releasing) happens only under an flock(2) on the directory's guard file
// ".lock-guard", after the file has been judged again, so of several
// processes racing for one expired lock exactly one wins. A file that
// holds no lock record (one that is not UTF-8 or does not parse) is taken
// over like an expired one; one that cannot be read at all (no access, an
// I/O error, not a regular file, too large) counts as held, since it may
// be another server's valid lock; release leaves such a file in place
// too, with a warning naming it. flock locks go away with their process,
// so a crash never leaves the guard taken.
#pragma once

#include <filesystem>
#include <string>

#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class LocalSyncLock : public SyncLock {
 public:
  explicit LocalSyncLock(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }

  Result<bool> acquire(const std::string& name, std::uint64_t ttl_secs, const std::string& execution_id) override;
  Result<void> release(const std::string& name, const std::string& execution_id) override;
  Result<void> release_unconfirmed(const std::string& name, const std::string& execution_id) override;

 private:
  std::filesystem::path dir_;
};

}  // namespace tarv::storage
