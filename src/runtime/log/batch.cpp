// Writing many evaluations, syncs and lock rows with one commit.
#include <optional>

#include "runtime/log/store.hpp"

namespace tarv::log {

namespace {

using platform::sqlite::Database;

// One write of a batch under a savepoint of its own: released on success,
// rolled back (and released) when the write fails for itself, so that the
// batch goes on without it; `outcome` is the write's own. The error that
// comes back ends the whole batch.
std::optional<LogError> under_savepoint(Database& db, const std::function<Expected<void, LogError>()>& write,
                                        Expected<void, LogError>& outcome) {
  if (auto begun = db.execute_batch("SAVEPOINT batch_write"); !begun) return LogError(std::move(begun).error());
  outcome = write();
  if (outcome) {
    if (auto released = db.execute_batch("RELEASE batch_write"); !released) return LogError(std::move(released).error());
    return std::nullopt;
  }
  // Not the write's own failure: the whole batch is tried again.
  if (is_unwritable(outcome.error())) return outcome.error();
  if (auto undone = db.execute_batch("ROLLBACK TO batch_write; RELEASE batch_write"); !undone) {
    return LogError(std::move(undone).error());
  }
  return std::nullopt;
}

}  // namespace

Expected<void, LogError> LogStore::insert_write(const BatchWrite& write, std::vector<LostStageFile>& lost) {
  if (const auto* evaluation = std::get_if<EvaluateLogWrite>(&write)) return insert_evaluate_rows(*evaluation);
  if (const auto* lock_row = std::get_if<LockLogRow>(&write)) return insert_lock_row(*lock_row);
  // The files a write rolled back had listed are no longer its.
  const std::size_t before = lost.size();
  const auto& sync_write = std::get<SyncLogWrite>(write);
  auto inserted = insert_sync_rows(*sync_write.result, &lost, sync_write.without_output);
  if (!inserted) {
    lost.resize(before);
    return fail(std::move(inserted).error());
  }
  return {};
}

Expected<BatchOutcome, LogError> LogStore::write_batch(const std::vector<BatchWrite>& writes) {
  BatchOutcome done;
  done.outcomes.reserve(writes.size());
  if (writes.empty()) return done;
  auto tx = TARV_TRY(platform::sqlite::Transaction::begin_immediate(db_));
  for (const auto& write : writes) {
    Expected<void, LogError> outcome;
    if (auto failed = under_savepoint(db_, [&] { return insert_write(write, done.lost_files); }, outcome)) {
      return fail(std::move(*failed));
    }
    done.outcomes.push_back(std::move(outcome));
  }
  TARV_TRY(tx.commit());
  return done;
}

}  // namespace tarv::log
