// The interfaces of the state the server keeps outside its memory: sync
// locks shared between processes, readiness, suspensions and the condition
// cache. Every operation blocks and returns its result or a StorageError.
// Implementations keep no mutable state of their own and may be called
// from several threads at once.
//
// Rules of every back end: each name passes validate_filename before it
// becomes part of a path or key; what is not there reads as absent (never
// an error); writes replace what is stored under the same name and never
// delete other entries; map writes go in map order and stop at the first
// failure.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/storage/suspended.hpp"
#include "runtime/storage/condition_cache_entry.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::storage {

template <class T>
using Result = Expected<T, StorageError>;

using serve::SuspendedInfo;

// An exclusive lock per name, shared between processes.
class SyncLock {
 public:
  virtual ~SyncLock() = default;
  // True when the caller now holds the lock; false when a valid lock is in
  // the way (also one taken earlier with the same execution id). A stored
  // record that has expired, or that cannot be read or parsed as a lock
  // record, counts as free; of several takers of it one wins.
  virtual Result<bool> acquire(const std::string& name, std::uint64_t ttl_secs, const std::string& execution_id) = 0;
  // Removes the lock when its record names `execution_id` (or is no lock
  // record at all); a lock that a later owner took is left in place. A
  // missing lock is success.
  virtual Result<void> release(const std::string& name, const std::string& execution_id) = 0;
  // As release, for a lock the caller may never have held: one its
  // acquire may have stored though it failed (a time-out, a lost answer)
  // or never answered. Another owner's lock found there is then no news
  // (logged at most at INFO), where release warns of it.
  virtual Result<void> release_unconfirmed(const std::string& name, const std::string& execution_id) {
    return release(name, execution_id);
  }
};

// The last known readiness of every asset. read_all skips, without a
// message, every entry that cannot be read as a JSON boolean.
class ReadinessStore {
 public:
  virtual ~ReadinessStore() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<void> write_all(const std::map<std::string, bool>& readiness) = 0;
  virtual Result<std::map<std::string, bool>> read_all() const = 0;
};

// The suspension record of each suspended asset, stored under its name.
class SuspendedStore {
 public:
  virtual ~SuspendedStore() = default;
  virtual std::string debug_text() const = 0;
  virtual Result<void> write(const SuspendedInfo& info) = 0;
  // Writes the record only when nothing is stored under its asset name
  // (whatever that holds): true when written, false when something was
  // there. Judged and written as one step.
  virtual Result<bool> create(const SuspendedInfo& info) = 0;
  virtual Result<std::optional<SuspendedInfo>> read(const std::string& asset) const = 0;
  virtual Result<void> remove(const std::string& asset) = 0;
  // Removes the asset's record only while it still is `seen` (as read
  // before): a record written over it since stays. True when removed or
  // gone already, false when it changed. Judged and removed as one step.
  virtual Result<bool> remove_if_unchanged(const std::string& asset, const SuspendedInfo& seen) = 0;
  virtual Result<bool> exists(const std::string& asset) const = 0;
  // The names under which records are stored, in no particular order
  // (entries whose name read can never address are left out). A record
  // keeps its own asset_name, which may differ from the name it is under.
  virtual Result<std::vector<std::string>> names() const = 0;
};

using ConditionEntries = std::map<std::string, ConditionCacheEntry>;

// Cached condition results per asset.
class ConditionCache {
 public:
  virtual ~ConditionCache() = default;
  virtual Result<void> write_condition(const std::string& asset, const std::string& condition,
                                       const ConditionCacheEntry& entry) = 0;
  // Absent when nothing is cached for the asset.
  virtual Result<std::optional<ConditionEntries>> read(const std::string& asset) const = 0;
  // write_condition for every entry, in map order.
  virtual Result<void> write(const std::string& asset, const ConditionEntries& entries) = 0;
};

}  // namespace tarv::storage
