/*
 * Implements the sync lock, readiness and suspension stores on an object-store bucket. Every
 * object sits under the optional prefix in "locks/", "readiness/" or "suspended/", and named_key
 * validates each name before building its key. try_create and deletes that carry the version last
 * read let a decision made on one reading be checked against the object still being that version.
 * A Changed error is handled as the object having been written over meanwhile. upload_file copies
 * a local file on the blocking pool, and create_remote_store builds the S3 or GCS client from the
 * backend config.
 */
#include "runtime/storage/remote_store.hpp"

#include <functional>

#include <nlohmann/json.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/json/node.hpp"
#include "runtime/platform/objectstore/gcs.hpp"
#include "runtime/platform/objectstore/s3.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/remote_key.hpp"
#include "runtime/storage/validate_filename.hpp"
#include "runtime/util/read_file.hpp"

namespace tarv::storage {

namespace os = platform::objectstore;

namespace {

constexpr const char* kTarget = "tarv_core::runtime::storage::remote";

// Every remote failure becomes an Io storage error that carries only its display text.
StorageError io_message(std::string text) { return StorageError::from_io(IoError::other(std::move(text))); }

StorageError remote_err(const os::ObjectError& e) { return io_message(e.display()); }

Result<std::string> named_key(const std::optional<std::string>& prefix, const std::string& name,
                              const char* dir, const char* ext) {
  TARV_TRY(validate_filename(name));
  // For example, name "x" with prefix "team" gives "team/locks/x.lock", and with no prefix
  // "locks/x.lock".
  return remote::make_key(prefix, std::string(dir) + "/" + name + ext);
}

// One reading of a lock object: gone, or its record (absent when the
// body is no LockInfo) with the version read.
struct Reading {
  bool gone = false;
  std::optional<LockInfo> record;
  std::string version;
};

Result<Reading> read_lock(const os::Client& store, const std::string& key) {
  auto obj = store.get(key);
  if (!obj) {
    if (obj.error().code == os::ObjectError::Code::NotFound) return Reading{true, std::nullopt, {}};
    return fail(remote_err(obj.error()));
  }
  Reading r;
  // A body that is no LockInfo leaves record empty but still keeps the version, so such an object
  // can be deleted by version too.
  if (auto info = read_lock_info(obj->body)) r.record = std::move(*info);
  r.version = std::move(obj->version);
  return r;
}

}  // namespace

std::string RemoteObjectStore::debug_text() const {
  // For example: RemoteObjectStore { prefix: Some("team") }.
  return "RemoteObjectStore { prefix: " + (prefix_ ? "Some(\"" + *prefix_ + "\")" : std::string("None")) + " }";
}

Result<bool> RemoteObjectStore::try_create(const std::string& key, const std::string& body) const {
  auto created = store_->create(key, body);
  if (!created) return fail(remote_err(created.error()));
  // Passes on the client's answer. acquire and create read false as the key being taken already.
  return *created;
}

Result<bool> RemoteObjectStore::acquire(const std::string& name, std::uint64_t ttl_secs,
                                        const std::string& execution_id) {
  auto key = TARV_TRY(named_key(prefix_, name, "locks", ".lock"));
  LockInfo record{execution_id, platform::time::epoch_seconds(platform::time::now()).value_or(0), ttl_secs};
  auto body = to_compact_json(record);
  if (!body) return fail(StorageError::serde(body.error()));

  if (TARV_TRY(try_create(key, *body))) return true;

  auto first = TARV_TRY(read_lock(*store_, key));
  // The lock was deleted between the failed create and this read, so one more create decides.
  if (first.gone) return try_create(key, *body);
  // The expired owner is kept so the second reading can tell the same stale lock apart from one
  // renewed or replaced in between.
  std::optional<std::string> holder;  // set when the first reading found an expired record
  if (first.record) {
    if (!first.record->is_expired()) return false;
    holder = first.record->execution_id;
  }

  auto second = TARV_TRY(read_lock(*store_, key));
  if (second.gone) return try_create(key, *body);
  // A takeover needs both readings to agree. If the first found an expired record, the second must
  // still name that owner. If the first held no LockInfo, the second must hold none either. For
  // example, first owner "a" expired and second owner "b" means another taker won, so acquire
  // returns false.
  bool stale = holder ? (second.record && second.record->execution_id == *holder) : !second.record;
  if (!stale) return false;

  // Take over: delete only the version judged stale, so that a lock that
  // another taker created meanwhile stays; then one create decides.
  auto removed = store_->remove(key, second.version.empty() ? std::nullopt : std::optional(second.version));
  // A failed delete is only logged: if the stale lock is still there, the create below fails and
  // acquire returns false.
  if (!removed) {
    log::debug(kTarget, "stale lock not deleted", {{"lock", name}, {"error", removed.error().display()}});
  }
  return try_create(key, *body);
}

namespace {

// Deletes the lock object of `name` when it is `execution_id`'s (or holds
// no lock record), bound to the version read; another owner's lock is
// left and logged at `another_owner`.
Result<void> release_object(const std::optional<std::string>& prefix, const os::Client& store,
                            const std::string& name, const std::string& execution_id, log::Level another_owner) {
  auto key = TARV_TRY(named_key(prefix, name, "locks", ".lock"));
  auto reading = TARV_TRY(read_lock(store, key));
  // A missing object counts as released.
  if (reading.gone) return {};
  // A body that is no LockInfo is treated as ours and deleted. Only a readable record naming
  // another execution is left in place.
  if (reading.record && reading.record->execution_id != execution_id) {
    log::emit(another_owner, kTarget, "lock not released: it belongs to another execution",
              {{"lock", name}, {"owner", reading.record->execution_id}, {"execution_id", execution_id}});
    return {};
  }
  // The delete carries the version read, and Changed means the lock was replaced after that
  // reading. Either way, that newer lock is not treated as ours.
  auto removed = store.remove(key, reading.version.empty() ? std::nullopt : std::optional(reading.version));
  if (removed) return {};
  switch (removed.error().code) {
    case os::ObjectError::Code::NotFound:
    case os::ObjectError::Code::Changed:  // replaced meanwhile: no longer ours
      return {};
    default: return fail(remote_err(removed.error()));
  }
}

}  // namespace

Result<void> RemoteObjectStore::release(const std::string& name, const std::string& execution_id) {
  return release_object(prefix_, *store_, name, execution_id, log::Level::Warn);
}

Result<void> RemoteObjectStore::release_unconfirmed(const std::string& name, const std::string& execution_id) {
  return release_object(prefix_, *store_, name, execution_id, log::Level::Info);
}

Result<void> RemoteObjectStore::write_all(const std::map<std::string, bool>& readiness) {
  for (const auto& [asset, ready] : readiness) {
    // Assets are put in map order. The first invalid name or failed put stops the loop, and
    // entries put before it stay written.
    auto key = TARV_TRY(named_key(prefix_, asset, "readiness", ".json"));
    auto put = store_->put(key, ready ? "true" : "false");
    if (!put) return fail(remote_err(put.error()));
  }
  return {};
}

Result<std::vector<RemoteObjectStore::Entry>> RemoteObjectStore::json_entries(const char* dir_text) const {
  std::string dir = remote::make_key(prefix_, dir_text);
  // make_key drops the trailing "/" of "readiness/", so the slash is added back here; the listing
  // is under, for example, "team/readiness/".
  auto keys = store_->list(dir + "/");
  if (!keys) return fail(remote_err(keys.error()));
  std::vector<Entry> out;
  for (auto& key : *keys) {
    std::string_view last = key;
    if (auto slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
    constexpr std::string_view ext = ".json";
    // Keeps only keys whose last segment ends in ".json" with something before it. "x.json" gives
    // name "x", a bare ".json" is skipped, and "a%25b.json" decodes to "a%b".
    if (last.size() <= ext.size() || last.substr(last.size() - ext.size()) != ext) continue;
    std::string name = remote::decode_segment(last.substr(0, last.size() - ext.size()));
    out.push_back(Entry{std::move(name), std::move(key)});
  }
  return out;
}

Result<std::map<std::string, bool>> RemoteObjectStore::read_all() const {
  const auto entries = TARV_TRY(json_entries("readiness/"));
  std::map<std::string, bool> out;
  for (const auto& [name, key] : entries) {
    auto obj = store_->get(key);
    if (!obj) {
      // An unreadable object costs that entry only. A body that is not a JSON boolean is dropped
      // without a log.
      log::warn(kTarget, "failed to read readiness entry", {{"error", obj.error().display()}});
      continue;
    }
    auto value = platform::json::parse(obj->body);
    if (value && value->kind == platform::json::Node::Kind::Boolean) out[name] = value->boolean;
  }
  return out;
}

Result<void> RemoteObjectStore::write(const SuspendedInfo& info) {
  auto key = TARV_TRY(named_key(prefix_, info.asset_name, "suspended", ".json"));
  auto body = serve::to_compact_json(info);
  if (!body) return fail(StorageError::serde(body.error()));
  auto put = store_->put(key, *body);
  if (!put) return fail(remote_err(put.error()));
  return {};
}

Result<bool> RemoteObjectStore::create(const SuspendedInfo& info) {
  auto key = TARV_TRY(named_key(prefix_, info.asset_name, "suspended", ".json"));
  auto body = serve::to_compact_json(info);
  if (!body) return fail(StorageError::serde(body.error()));
  return try_create(key, *body);
}

Result<bool> RemoteObjectStore::remove_if_unchanged(const std::string& asset, const SuspendedInfo& seen) {
  auto key = TARV_TRY(named_key(prefix_, asset, "suspended", ".json"));
  auto obj = store_->get(key);
  if (!obj) {
    if (obj.error().code == os::ObjectError::Code::NotFound) return true;
    // An object too large to be read is not a record, so it cannot equal seen and stays.
    if (obj.error().code == os::ObjectError::Code::TooLarge) return false;  // no record, so not `seen`
    return fail(remote_err(obj.error()));
  }
  auto info = serve::read_suspended_info(obj->body);
  if (!info || *info != seen) return false;
  // Deleting by the version just compared keeps a suspension written over after the read; that
  // case returns false.
  auto removed = store_->remove(key, obj->version.empty() ? std::nullopt : std::optional(obj->version));
  if (removed) return true;
  switch (removed.error().code) {
    case os::ObjectError::Code::NotFound: return true;
    case os::ObjectError::Code::Changed: return false;  // written over meanwhile
    default: return fail(remote_err(removed.error()));
  }
}

Result<std::optional<SuspendedInfo>> RemoteObjectStore::read(const std::string& asset) const {
  auto key = TARV_TRY(named_key(prefix_, asset, "suspended", ".json"));
  auto obj = store_->get(key);
  if (!obj) {
    if (obj.error().code == os::ObjectError::Code::NotFound) return std::optional<SuspendedInfo>();
    if (obj.error().code == os::ObjectError::Code::TooLarge)
      return fail(StorageError::unreadable(IoError::other(obj.error().display())));
    return fail(remote_err(obj.error()));
  }
  auto info = serve::read_suspended_info(obj->body);
  if (!info) return fail(StorageError::serde(info.error()));
  return std::optional<SuspendedInfo>(std::move(*info));
}

Result<void> RemoteObjectStore::remove(const std::string& asset) {
  auto key = TARV_TRY(named_key(prefix_, asset, "suspended", ".json"));
  // Resuming deletes with no version at all, and an object that is already missing counts as
  // removed.
  auto removed = store_->remove(key, std::nullopt);
  if (removed || removed.error().code == os::ObjectError::Code::NotFound) return {};
  return fail(remote_err(removed.error()));
}

Result<std::vector<std::string>> RemoteObjectStore::names() const {
  auto entries = TARV_TRY(json_entries("suspended/"));
  std::vector<std::string> out;
  for (auto& entry : entries) {
    // Names that fail validate_filename are dropped, so each can be passed back to read.
    if (validate_filename(entry.name)) out.push_back(std::move(entry.name));
  }
  return out;
}

Result<bool> RemoteObjectStore::exists(const std::string& asset) const {
  auto key = TARV_TRY(named_key(prefix_, asset, "suspended", ".json"));
  auto found = store_->exists(key);
  if (!found) return fail(remote_err(found.error()));
  return *found;
}

namespace {

// A stage output file keeps at most 8 MiB of each stream (its first and
// last bytes): anything far larger, or no regular file at all (a FIFO put
// in its place), is not one of ours and is refused without waiting.
constexpr std::size_t kMaxUploadBytes = std::size_t{64} << 20;

Result<std::string> upload_blocking(std::shared_ptr<RemoteObjectStore> self,
                                    std::shared_ptr<const os::Client> store, std::filesystem::path path,
                                    std::string key_text) {
  // Reads at most kMaxUploadBytes, and only from a regular file. A larger file or a FIFO fails
  // here, before any upload.
  auto bytes = read_regular_file_bytes_at(path, kMaxUploadBytes);
  if (!bytes) return fail(StorageError::from_io(bytes.error()));
  std::string key = remote::make_key(self->prefix(), key_text);
  auto put = store->put(key, *bytes);
  if (!put) return fail(io_message("upload failed: " + put.error().display()));
  // Returns the full object key, prefix included, rather than key_text.
  return key;
}

}  // namespace

async::Task<Result<std::string>> RemoteObjectStore::upload_file(std::shared_ptr<RemoteObjectStore> self,
                                                                std::filesystem::path path, std::string key_text) {
  // The bound job holds its own copies of self and the client, so both live until the blocking
  // read and put finish.
  auto store = self->store_;
  auto job = std::bind(upload_blocking, self, store, std::move(path), std::move(key_text));
  // The pool is found from the executor this coroutine runs on, and the file read and put run
  // there rather than on that executor.
  auto pool = async::blocking_pool_for(co_await async::asio::this_coro::executor);
  co_return co_await async::spawn_blocking(std::move(pool), std::move(job));
}

Result<std::shared_ptr<RemoteObjectStore>> create_remote_store(const config::BackendConfig& config) {
  // The bucket is checked before the type, so a missing bucket is reported even for an unknown
  // backend type.
  if (!config.bucket) return fail(io_message("backend.bucket is required for remote backends"));
  std::shared_ptr<const os::Client> client;
  if (config.type == "s3") {
    if (!config.region) return fail(io_message("backend.region is required for s3 backend"));
    // S3 settings start from the environment and then take bucket and region from the config. GCS
    // settings start from defaults with only the bucket set.
    auto settings = os::S3Settings::from_env();
    settings.bucket = *config.bucket;
    settings.region = *config.region;
    auto s3 = os::S3Client::create(std::move(settings));
    if (!s3) return fail(io_message(s3.error()));
    client = std::move(*s3);
  } else if (config.type == "gcs") {
    auto settings = os::GcsSettings::defaults();
    settings.bucket = *config.bucket;
    auto gcs = os::GcsClient::create(std::move(settings));
    if (!gcs) return fail(io_message(gcs.error()));
    client = std::move(*gcs);
  } else {
    // Any type other than exactly "s3" or "gcs" fails; the comparison is case-sensitive.
    return fail(io_message("unknown backend type: " + config.type));
  }
  return std::make_shared<RemoteObjectStore>(config.prefix, std::move(client));
}

}  // namespace tarv::storage
