#include "runtime/serve/halt.hpp"

#include <algorithm>
#include <optional>

#include "runtime/compile/load.hpp"
#include "runtime/config/config.hpp"
#include "runtime/kind/name_rule.hpp"
#include "runtime/platform/time/rfc3339.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/suspended_files.hpp"
#include "runtime/serve/suspension_reason.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::serve {
namespace {

// Whether halt writes its record for the asset: none yet, or one the
// server made and would lift by itself. Anything else that is there (a
// halt, whatever is no record the server could read) already holds the
// asset: a server counts anything at the path as a suspension.
Expected<bool, storage::StorageError> halt_needs_record(const storage::SuspendedStore& store,
                                                        const std::string& name) {
  if (!TARV_TRY(store.exists(name))) return true;
  auto record = store.read(name);
  if (!record) {
    // Something that is no record (another tool's, damaged, not a file)
    // holds the asset as it is; a record the store failed to give may be
    // the server's own.
    if (record.error().holds_no_record()) return false;
    return fail(std::move(record).error());
  }
  // Gone since the check (lifted by a server): the halt writes its own.
  return !*record || made_by_server((*record)->reason);
}

// Halts the asset if it needs it: true when its record was written.
Expected<bool, storage::StorageError> halt_one(storage::SuspendedStore& store, const std::string& name,
                                               const std::string& reason, const std::string& suspended_at) {
  if (!TARV_TRY(halt_needs_record(store, name))) return false;
  TARV_TRY(store.write(SuspendedInfo{name, reason, suspended_at, std::nullopt}));
  return true;
}

// "could not halt {names}: {first error}", each name shown as a message
// shows names (control and bidi characters escaped).
ServeError not_halted(const std::vector<std::string>& names, const storage::StorageError& first) {
  std::string text = "could not halt ";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + kind::shown_name(names[i]);
  return ServeError(ServeError::Code::Storage, text + ": " + first.display());
}

Expected<std::vector<std::string>, IoError> resume_named(const std::vector<std::string>& names,
                                                        storage::SuspendedStore& store) {
  std::vector<std::string> resumed;
  for (const auto& name : names) {
    auto found = store.exists(name);
    if (!found) return fail(as_io_error(std::move(found).error()));
    if (!*found) continue;
    if (auto removed = store.remove(name); !removed) return fail(as_io_error(std::move(removed).error()));
    resumed.push_back(name);
  }
  return resumed;
}

// A record and the name it is stored under.
struct StoredRecord {
  std::string name;
  SuspendedInfo info;
};

Expected<std::vector<StoredRecord>, IoError> stored_records(const storage::SuspendedStore& store) {
  auto names = store.names();
  if (!names) return fail(as_io_error(std::move(names).error()));
  // Listing order is arbitrary: start from name order so that records
  // naming the same asset always come out the same way.
  std::sort(names->begin(), names->end());
  std::vector<StoredRecord> out;
  for (auto& name : *names) {
    auto record = store.read(name);
    if (!record) {
      if (record.error().code == storage::StorageError::Code::Serde) continue;  // half-written or foreign
      return fail(as_io_error(std::move(record).error()));
    }
    if (*record) out.push_back(StoredRecord{std::move(name), std::move(**record)});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const StoredRecord& a, const StoredRecord& b) { return a.info.asset_name < b.info.asset_name; });
  return out;
}

Expected<std::vector<std::string>, IoError> resume_all(storage::SuspendedStore& store) {
  const auto records = TARV_TRY(stored_records(store));
  std::vector<std::string> resumed;
  for (const auto& record : records) {
    // The name it is stored under, not the record's: a record filed under
    // another name is lifted too, so nothing listed is left behind.
    if (auto removed = store.remove(record.name); !removed) return fail(as_io_error(std::move(removed).error()));
    if (resumed.empty() || resumed.back() != record.info.asset_name) resumed.push_back(record.info.asset_name);
  }
  return resumed;
}

}  // namespace

Expected<std::shared_ptr<storage::SuspendedStore>, ServeError> suspension_store(const config::TarvConfig& config) {
  return TARV_TRY(build_backend_stores(config)).suspended_store;
}

Expected<std::vector<std::string>, ServeError> halt(const std::filesystem::path& target_dir,
                                                   const std::string& reason, storage::SuspendedStore& store) {
  const auto names = TARV_TRY(compile::resolve_compiled_asset_names(target_dir, {}));
  const std::string suspended_at = platform::time::now_rfc3339();
  std::vector<std::string> halted;
  std::vector<std::string> failed;
  std::optional<storage::StorageError> first_failure;
  for (const auto& name : names) {
    auto done = halt_one(store, name, reason, suspended_at);
    if (!done) {
      // One asset the store failed for does not keep the others unhalted.
      failed.push_back(name);
      if (!first_failure) first_failure = std::move(done).error();
    } else if (*done) {
      halted.push_back(name);
    }
  }
  if (first_failure) return fail(not_halted(failed, *first_failure));
  return halted;
}

Expected<std::vector<std::string>, IoError> resume(const std::vector<std::string>& names,
                                                  storage::SuspendedStore& store) {
  if (names.empty()) return resume_all(store);
  return resume_named(names, store);
}

}  // namespace tarv::serve
