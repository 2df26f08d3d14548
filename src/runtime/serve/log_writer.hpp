// The one writer of a serve run's log database. Every controller of the
// run (and every sync task, for its lock rows) hands its rows to it
// instead of holding a connection of its own; it owns the run's single
// log-store connection.
//
// Contract:
// - `write` hands over entries and completes once each of them is written
//   or has failed for itself, with one outcome per entry in their order.
//   A caller that awaits its write before handing over the next keeps its
//   own order in the database; what different callers hand over at the
//   same time is written in the order it arrived.
// - Whatever is pending when the writer gets to it, from every caller, is
//   written with one commit, on the blocking pool, by one job at a time
//   (so there is never more than one blocking thread busy with it).
// - A database held by another connection (busy or locked) loses nothing:
//   the whole batch is tried again until it goes through. Only an entry
//   that cannot be written for itself (a time text without a date, an
//   invalid asset name, a row the table refuses, a stage file that cannot
//   be written) fails, alone, with its own error.
// - `stop` (at the end of the run, when no controller is left) makes a
//   database that stays busy fail what is pending instead of being waited
//   for without end, so that the runtime's shutdown is never held up.
// - A caller cancelled while it waits leaves its entries with the writer:
//   they are written all the same.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/blocking_pool.hpp"
#include "runtime/evaluate/evaluate.hpp"
#include "runtime/log/store.hpp"
#include "runtime/sync/result.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::serve {

class LogWriter {
 public:
  // The rows of one evaluation.
  struct Evaluation {
    std::string evaluation_id;
    evaluate::AssetEvalResult result;
    std::string started_at;
    std::string finished_at;
  };
  // One evaluation, the stages of one sync, or one lock row.
  using Entry = std::variant<Evaluation, sync::SyncExecutionResult, log::LockLogRow>;
  using Outcome = Expected<void, log::LogError>;

  // `db_path` is the file `store` was opened on; the writer's jobs run on
  // `pool`.
  LogWriter(log::LogStore store, std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> pool);
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The database file the writer writes to.
  const std::filesystem::path& db_path() const { return db_path_; }

  // See the contract above. Must be awaited on an executor of a runtime.
  async::Task<std::vector<Outcome>> write(std::vector<Entry> entries);

  // See the contract above; safe from any thread.
  void stop();

  struct Shared;

 private:
  std::filesystem::path db_path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarv::serve
