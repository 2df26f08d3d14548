// Sync locks, readiness and suspensions as objects in one S3 or GCS
// bucket, shared by processes on different machines:
//   locks/{name}.lock       the LockInfo in compact JSON
//   suspended/{asset}.json  the SuspendedInfo in compact JSON
//   readiness/{asset}.json  true or false
// each under the configured prefix (see remote_key.hpp).
//
// The operations block the calling thread while their requests run.
//
// Locks rest on the bucket's create-only put: of several creators of one
// key exactly one succeeds. A stale lock (expired, or no lock record) is
// taken over only after two readings agree, with a delete bound to the
// version read last, so two takers can never both hold it. release
// deletes only the caller's own lock, and remove_if_unchanged only the
// suspension record it read, the same way.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async/awaitable.hpp"
#include "runtime/config/config.hpp"
#include "runtime/platform/objectstore/client.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::storage {

class RemoteObjectStore : public SyncLock, public ReadinessStore, public SuspendedStore {
 public:
  RemoteObjectStore(std::optional<std::string> prefix, std::shared_ptr<const platform::objectstore::Client> store)
      : prefix_(std::move(prefix)), store_(std::move(store)) {}

  const std::optional<std::string>& prefix() const { return prefix_; }
  std::string debug_text() const override;

  Result<bool> acquire(const std::string& name, std::uint64_t ttl_secs, const std::string& execution_id) override;
  Result<void> release(const std::string& name, const std::string& execution_id) override;
  Result<void> release_unconfirmed(const std::string& name, const std::string& execution_id) override;

  Result<void> write_all(const std::map<std::string, bool>& readiness) override;
  // Names come back decoded from the key encoding.
  Result<std::map<std::string, bool>> read_all() const override;

  Result<void> write(const SuspendedInfo& info) override;
  // A create-only put.
  Result<bool> create(const SuspendedInfo& info) override;
  // An object that is no record is Serde (it does not parse, UTF-8
  // included) or Unreadable (larger than an answer may be).
  Result<std::optional<SuspendedInfo>> read(const std::string& asset) const override;
  Result<void> remove(const std::string& asset) override;
  // Reads the object again and deletes it only while it holds `seen`,
  // with a delete bound to the version read; an object that is no record
  // is not `seen` and stays.
  Result<bool> remove_if_unchanged(const std::string& asset, const SuspendedInfo& seen) override;
  Result<bool> exists(const std::string& asset) const override;
  // Decoded from the keys under "suspended/".
  Result<std::vector<std::string>> names() const override;

  // Puts the whole file under `key_text` (prefix applied, not validated);
  // the result is the object key. The request runs on the blocking pool of
  // the runtime that awaits it.
  static async::Task<Result<std::string>> upload_file(std::shared_ptr<RemoteObjectStore> self,
                                                      std::filesystem::path path, std::string key_text);

 private:
  Result<bool> try_create(const std::string& key, const std::string& body) const;
  // The objects directly under `dir_text` ("readiness/") whose names end
  // in ".json": the decoded name before it, and the key.
  struct Entry {
    std::string name;
    std::string key;
  };
  Result<std::vector<Entry>> json_entries(const char* dir_text) const;

  std::optional<std::string> prefix_;
  std::shared_ptr<const platform::objectstore::Client> store_;
};

// Builds the store of a backend of type "s3" or "gcs".
Result<std::shared_ptr<RemoteObjectStore>> create_remote_store(const config::BackendConfig& config);

}  // namespace tarv::storage
