// The one writer of a serve run's log database. Every controller of the
// run (and every sync task, for its lock rows) hands its rows to it
// instead of holding a connection of its own; it owns the run's single
// log-store connection.
//
// Contract:
// - `write` hands over entries and waits for them until the writer's
//   attempt has answered, and not at all while the database is known to
//   be held or failing: it gives one outcome per entry in their order
//   once each is written or has failed for itself, or nothing when they
//   are not written yet (the database is held by another connection or
//   cannot be written). The moment an attempt finds the database held or
//   failing, every caller still waiting is let go at once, whether its
//   entries were in that attempt or queued behind it; so a caller waits
//   at most one busy time-out for a spell, and the callers that follow
//   it do not wait again. `Limits::wait`, a little longer than the busy
//   time-out, only ends a wait whose attempt hangs (in the file system).
//   Entries not written yet stay queued, in order, and are written when
//   the database frees; their later failures are logged by the writer
//   itself (WARN "failed to log row", with the entry's `asset`). A caller
//   that awaits
//   its write before handing over the next keeps its own order in the
//   database; what different callers hand over at the same time is
//   written in the order it arrived.
// - Whatever is queued when the writer gets to it, from every caller, is
//   written with one commit, on the blocking pool, by one job at a time
//   (so there is never more than one blocking thread busy with it). A
//   batch that meets a held database is tried again, whole, until it goes
//   through (a batch either commits or leaves nothing, so no row is ever
//   written twice); the first busy attempt of a spell is one WARN "log
//   database is busy, rows stay queued", its end one INFO "log database
//   free again, queued rows written". A database that cannot be written
//   (its disk full, an I/O error, a read-only file or directory, a file
//   that cannot be opened) is met the same way: its connection is closed,
//   and after a pause (growing to 2 s) opened again and the batch tried
//   again; the first such failure of a spell is one WARN "log database
//   cannot be written, rows stay queued" (fields `path`, `error`), its
//   end one INFO "log database writable again, queued rows written".
// - Before each attempt the writer checks that the file at `db_path` is
//   still the one its connection has open (device and inode): a file
//   deleted or replaced is one WARN "log database was deleted or
//   replaced, opening it again at its path" (field `path`), and the rows
//   from then on go to the file at the path (created when missing).
// - Only an entry that cannot be written for itself (a time text without
//   a date, an invalid asset name, a row the table refuses) fails, alone,
//   with its own error. A stage output file that cannot be written keeps
//   its row, without that file's path: one WARN "stage output file not
//   written, its row kept without it" per file (fields `asset`, `path`,
//   `error`) once the row is written.
// - The queue holds at most `Limits::max_queued` rows (an evaluation
//   counts one per condition, a sync one per stage, a lock row one; an
//   entry without rows one): a write that would pass it fails at once,
//   each entry with "the log queue is full" (the rows already queued keep
//   their place).
// - The stage output text the queue holds is at most
//   `Limits::max_queued_output` bytes (a stage's stdout and stderr
//   together). A stage whose text would pass it is still queued, in its
//   place, but its text is let go at once: its row is written without
//   output files (both paths NULL). The first such stage of a spell is
//   one WARN "log queue holds too much stage output, new stage rows are
//   written without it" (fields `asset`, `stage`, `max_bytes`); once the
//   text held falls to half the bound or below, one INFO "log queue
//   output back under its bound, stage output kept again" (field
//   `count`: the stage rows written without output meanwhile). A stage
//   that still fits keeps its text during the spell. Its bytes count
//   until its entry is written, fails or is given up.
// - `release_waiters` (when the run stops) ends every wait at once and
//   makes later writes not wait at all. `finish` is the last attempt: it
//   waits until the queue is empty, the limit has passed or `hurried`
//   says so; then what is still unwritten is given up and its rows
//   counted in one WARN "log rows not written" with field `count`.
//   `stop` gives up at
//   once without a message.
// - A caller cancelled while it waits leaves its entries with the writer:
//   they are written all the same.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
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

// The longest a write waits for its rows (past the busy time-out, so that
// an attempt that meets a held database answers first), how many rows may
// be queued, and how many bytes of stage output text the queue may hold.
struct LogWriterLimits {
  std::chrono::milliseconds wait{log::LogStore::kBusyTimeoutMs + 1000};
  std::size_t max_queued = 100000;
  std::size_t max_queued_output = std::size_t{256} << 20;
};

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

  using Limits = LogWriterLimits;
  // Opens a new connection to the database (blocking).
  using Opener = std::function<Expected<log::LogStore, log::LogError>()>;

  // `db_path` is the file `store` was opened on; the writer's jobs run on
  // `pool`. `open_again` opens the connection again after a failure or at
  // a new file (default: `LogStore::open` on `db_path` and the store's
  // logs directory).
  LogWriter(log::LogStore store, std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> pool,
            Limits limits = {}, Opener open_again = {});
  ~LogWriter();
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // The database file the writer writes to.
  const std::filesystem::path& db_path() const { return db_path_; }

  // See the contract above (nullopt: still queued). Must be awaited on an
  // executor of a runtime.
  async::Task<std::optional<std::vector<Outcome>>> write(std::vector<Entry> entries);

  // See the contract above; safe from any thread.
  void release_waiters();
  void stop();

  // The last attempt, within `limit` (see the contract above); `hurried`
  // is asked about every few milliseconds. Returns the number of rows
  // given up.
  async::Task<std::size_t> finish(std::chrono::milliseconds limit, std::function<bool()> hurried = {});

  struct Shared;

 private:
  std::filesystem::path db_path_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarv::serve
