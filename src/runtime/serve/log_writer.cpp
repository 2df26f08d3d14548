// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/serve/log_writer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/trace/event.hpp"

namespace tarv::serve {

namespace {

using Outcome = LogWriter::Outcome;
// One entry's end: its outcome, or nothing when the writer gave it up.
using EntryEnd = std::optional<Outcome>;

// The rows an entry writes, as the queue's bound counts them (an entry
// that writes none still takes one place).
std::size_t rows_of(const LogWriter::Entry& entry) {
  if (const auto* e = std::get_if<LogWriter::Evaluation>(&entry)) return std::max<std::size_t>(1, e->result.conditions.size());
  if (const auto* s = std::get_if<sync::SyncExecutionResult>(&entry)) return std::max<std::size_t>(1, s->stages.size());
  return 1;
}

const std::string& asset_of(const LogWriter::Entry& entry) {
  if (const auto* e = std::get_if<LogWriter::Evaluation>(&entry)) return e->result.asset_name;
  if (const auto* s = std::get_if<sync::SyncExecutionResult>(&entry)) return s->asset_name;
  return std::get<log::LockLogRow>(entry).asset_name;
}

std::size_t rows_of(const std::vector<LogWriter::Entry>& entries) {
  std::size_t rows = 0;
  for (const auto& e : entries) rows += rows_of(e);
  return rows;
}

// What one `write` handed over. The outcomes, `finished` and `waiting`
// are under the writer's mutex; the job rings once it has set them.
struct Request {
  Request(std::vector<LogWriter::Entry> e, const async::asio::any_io_executor& executor)
      : entries(std::move(e)), rows(rows_of(entries)), done(executor) {}
  std::vector<LogWriter::Entry> entries;
  std::size_t rows;
  // Per entry, the stages whose output text was let go (set when queued).
  std::vector<std::vector<bool>> without_output;
  std::size_t output_bytes = 0;  // the stage text it holds, as counted against the bound
  std::vector<Outcome> outcomes;
  bool finished = false;
  bool waiting = true;  // false once the caller no longer waits: the writer reports then
  async::detail::Doorbell done;
};

using Batch = std::vector<std::shared_ptr<Request>>;

log::BatchWrite batch_write_of(const Request& request, std::size_t i) {
  const LogWriter::Entry& entry = request.entries[i];
  if (const auto* e = std::get_if<LogWriter::Evaluation>(&entry)) {
    return log::EvaluateLogWrite{e->evaluation_id, &e->result, e->started_at, e->finished_at};
  }
  if (const auto* lock_row = std::get_if<log::LockLogRow>(&entry)) return *lock_row;
  return log::SyncLogWrite{&std::get<sync::SyncExecutionResult>(entry), request.without_output[i]};
}

// The stage that began a spell of output let go, for its WARN.
struct OutputLetGo {
  std::string asset;
  std::string stage;
};

Outcome failure(const char* text) { return fail(log::LogError(IoError::other(text))); }

// How often `finish` looks at the queue, and how long it waits for a job
// that was given up to end.
constexpr std::chrono::milliseconds kFinishPoll{10};
constexpr std::chrono::seconds kGiveUpLimit{2};

// The pause before a database that could not be written is tried again:
// it doubles from the first to the last.
constexpr std::chrono::milliseconds kFirstRetry{100};
constexpr std::chrono::milliseconds kLastRetry{2000};

// The file at a path, as its device and inode.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileId&) const = default;
};

// What is at the path now: a file, nothing (deleted), or unknown (the
// look-up failed otherwise).
enum class AtPath { File, Nothing, Unknown };

AtPath look_up(const std::filesystem::path& path, FileId& id) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR ? AtPath::Nothing : AtPath::Unknown;
  id = FileId{st.st_dev, st.st_ino};
  return AtPath::File;
}

}  // namespace

struct LogWriter::Shared {
  Shared(log::LogStore s, std::filesystem::path db, Opener o, std::shared_ptr<async::BlockingPool> p, Limits l)
      : db_path(std::move(db)), open_store(std::move(o)), pool(std::move(p)), limits(l) {
    install(std::move(s));
  }

  const std::filesystem::path db_path;
  const Opener open_store;
  std::shared_ptr<async::BlockingPool> pool;
  Limits limits;
  std::atomic<bool> given_up{false};
  // Set by the job: the database is held or cannot be written, so callers
  // do not wait for their rows.
  std::atomic<bool> spell{false};

  // The connection, used by the one running job only; it replaces it
  // under `store_mu`, which `give_up` takes to abandon it.
  std::mutex store_mu;
  std::optional<log::LogStore> store;
  std::optional<FileId> store_file;  // the file at db_path when it was opened

  // The job's own (one job at a time).
  bool busy_warned = false;
  bool failing_warned = false;
  std::chrono::milliseconds retry{kFirstRetry};

  std::mutex pause_mu;  // with pause_cv: a pause that give_up ends
  std::condition_variable pause_cv;

  std::mutex mu;
  Batch pending;              // under mu
  Batch writing;              // under mu: the batch the job writes
  std::size_t queued = 0;     // under mu: rows pending or being written
  std::size_t unwritten = 0;  // under mu: rows given up
  bool flushing = false;      // under mu: a job runs (or is queued)
  bool released = false;      // under mu: callers no longer wait
  // Under mu: the stage text the queued entries hold (never above the
  // bound), whether a spell of text let go lasts, and how many stage rows
  // lost their text in it.
  std::size_t output_held = 0;
  bool output_over = false;
  std::size_t output_let_go = 0;

  bool idle_locked() const { return !flushing && pending.empty(); }
  bool idle() {
    std::lock_guard lock(mu);
    return idle_locked();
  }

  std::size_t queued_now() {
    std::lock_guard lock(mu);
    return queued;
  }

  // Every request handed over and not finished yet, pending or being
  // written.
  Batch unfinished() {
    std::lock_guard lock(mu);
    Batch out = pending;
    out.insert(out.end(), writing.begin(), writing.end());
    return out;
  }

  // The writer now knows its rows cannot be written for a while: nobody
  // waits for them any longer. A caller that handed its rows over before
  // this reads `spell` afterwards or is rung here (`spell` is set before
  // the requests are collected under `mu`, where they were queued).
  void begin_spell() {
    if (spell.exchange(true)) return;
    for (const auto& r : unfinished()) r->done.ring();
  }

  // Each warns before the callers go on: whoever sees a caller go on
  // finds the reason logged already.
  void held() {
    if (!busy_warned) {
      busy_warned = true;
      log::warn(kServeTarget, "log database is busy, rows stay queued", {{"queued", std::to_string(queued_now())}});
    }
    begin_spell();
  }

  void failing(const log::LogError& error) {
    if (!failing_warned) {
      failing_warned = true;
      log::warn(kServeTarget, "log database cannot be written, rows stay queued",
                {{"path", db_path.string()}, {"error", error.display()}, {"queued", std::to_string(queued_now())}});
    }
    begin_spell();
  }

  void freed() {
    retry = kFirstRetry;
    if (!spell) return;
    spell = false;
    log::info(kServeTarget,
              failing_warned ? "log database writable again, queued rows written"
                             : "log database free again, queued rows written",
              {{"path", db_path.string()}});
    busy_warned = failing_warned = false;
  }

  // Waits before the next attempt at a database that could not be
  // written; give_up ends the wait.
  void pause() {
    std::unique_lock lock(pause_mu);
    pause_cv.wait_for(lock, retry, [this] { return given_up.load(); });
    retry = std::min(retry * 2, kLastRetry);
  }

  void install(log::LogStore opened) {
    FileId id;
    const bool found = look_up(db_path, id) == AtPath::File;
    std::lock_guard lock(store_mu);
    store.emplace(std::move(opened));
    store_file = found ? std::optional<FileId>(id) : std::nullopt;
  }

  // Closes the connection. One whose file was deleted or replaced first
  // moves what its write-ahead log holds into its own file and empties the
  // log, so that nothing of it is read as part of a new file at the path.
  void drop_store(bool moved) {
    if (moved && store) (void)store->database().execute_batch("PRAGMA wal_checkpoint(TRUNCATE)");
    std::optional<log::LogStore> old;
    {
      std::lock_guard lock(store_mu);
      old.swap(store);
      store_file.reset();
    }
  }

  // Whether the file at the path is no longer the one the connection has
  // open (deleted or replaced).
  bool moved() {
    FileId now;
    switch (look_up(db_path, now)) {
      case AtPath::Nothing: return true;
      case AtPath::Unknown: return false;
      case AtPath::File: break;
    }
    if (!store_file) store_file = now;
    return !(*store_file == now);
  }

  // The connection to write with: the open one while its file is still the
  // one at the path, otherwise a new one at the path (one WARN when the
  // file was deleted or replaced).
  Expected<log::LogStore*, log::LogError> usable_store() {
    if (store && !moved()) return &*store;
    if (store) {
      log::warn(kServeTarget, "log database was deleted or replaced, opening it again at its path",
                {{"path", db_path.string()}});
      drop_store(true);
    }
    auto opened = open_store();
    if (!opened) return fail(std::move(opened).error());
    install(std::move(opened).value());
    return &*store;
  }

  static void report_lost(const std::vector<log::LostStageFile>& lost) {
    for (const auto& f : lost) {
      log::warn(kServeTarget, "stage output file not written, its row kept without it",
                {{"asset", f.asset_name}, {"path", f.path.string()}, {"error", f.error.display()}});
    }
  }

  // Writes `writes` with one commit, trying again while the database is
  // held, full, failing or read-only, until given up; a connection that
  // failed is opened again for the next attempt. A batch that fails as a
  // whole for another reason is written one entry at a time, so that each
  // fails alone.
  std::vector<EntryEnd> write_all(const std::vector<log::BatchWrite>& writes) {
    for (;;) {
      if (given_up.load()) return std::vector<EntryEnd>(writes.size());
      auto current = usable_store();
      if (!current) {
        failing(current.error());
        pause();
        continue;
      }
      auto written = (*current)->write_batch(writes);
      if (written) {
        freed();
        report_lost(written->lost_files);
        std::vector<EntryEnd> out;
        out.reserve(writes.size());
        for (auto& o : written->outcomes) out.emplace_back(std::move(o));
        return out;
      }
      if (given_up.load()) return std::vector<EntryEnd>(writes.size());
      if (log::is_busy(written.error())) {
        held();  // the busy time-out waited already
        continue;
      }
      if (log::is_unwritable(written.error())) {
        failing(written.error());
        drop_store(false);
        pause();
        continue;
      }
      if (writes.size() > 1) return write_each(writes);
      return std::vector<EntryEnd>(1, Outcome(fail(written.error())));
    }
  }

  std::vector<EntryEnd> write_each(const std::vector<log::BatchWrite>& writes) {
    std::vector<EntryEnd> out;
    out.reserve(writes.size());
    for (const auto& w : writes) out.push_back(std::move(write_all({w}).front()));
    return out;
  }

  std::vector<EntryEnd> write_batch(const Batch& batch) {
    std::vector<log::BatchWrite> writes;
    for (const auto& request : batch) {
      for (std::size_t i = 0; i < request->entries.size(); ++i) writes.push_back(batch_write_of(*request, i));
    }
    try {
      return write_all(writes);
    } catch (const std::exception& e) {
      return std::vector<EntryEnd>(writes.size(), Outcome(fail(log::LogError(IoError::other(e.what())))));
    }
  }

  // Counts the request's stage text against the bound and lets go of the
  // text of each stage that does not fit (under mu). Returns the stage
  // that began a spell, if one did.
  std::optional<OutputLetGo> hold_output_locked(Request& request) {
    std::optional<OutputLetGo> began;
    request.without_output.resize(request.entries.size());
    for (std::size_t i = 0; i < request.entries.size(); ++i) {
      auto* result = std::get_if<sync::SyncExecutionResult>(&request.entries[i]);
      if (result == nullptr) continue;
      request.without_output[i].assign(result->stages.size(), false);
      for (std::size_t s = 0; s < result->stages.size(); ++s) {
        auto& stage = result->stages[s];
        const std::size_t bytes = stage.stdout_text.size() + stage.stderr_text.size();
        if (bytes <= limits.max_queued_output - output_held) {
          output_held += bytes;
          request.output_bytes += bytes;
          continue;
        }
        request.without_output[i][s] = true;
        std::string().swap(stage.stdout_text);
        std::string().swap(stage.stderr_text);
        ++output_let_go;
        if (!output_over) began = OutputLetGo{result->asset_name, std::string(sync::stage_text(stage.stage))};
        output_over = true;
      }
    }
    return began;
  }

  // Gives back the request's stage text (under mu); true when that ends a
  // spell (the text held is at half the bound or below), with `count` set
  // to the stage rows let go in it.
  bool release_output_locked(const Request& request, std::size_t& count) {
    output_held -= request.output_bytes;
    if (!output_over || output_held > limits.max_queued_output / 2) return false;
    output_over = false;
    count = std::exchange(output_let_go, 0);
    return true;
  }

  // Hands the ends to the requests still waited for; reports the failures
  // of the others itself (what was given up is only counted).
  void settle(const Batch& batch, std::vector<EntryEnd> ends) {
    std::vector<std::pair<std::string, Outcome>> failed_late;
    bool output_under = false;
    std::size_t let_go = 0;
    {
      std::lock_guard lock(mu);
      std::size_t next = 0;
      for (const auto& request : batch) {
        for (std::size_t i = 0; i < request->entries.size(); ++i) {
          EntryEnd& end = ends[next++];
          if (!end) unwritten += rows_of(request->entries[i]);
          Outcome outcome = end ? std::move(*end) : failure("not written: the log writer stopped");
          if (!request->waiting && end && !outcome) failed_late.emplace_back(asset_of(request->entries[i]), outcome);
          request->outcomes.push_back(std::move(outcome));
        }
        request->finished = true;
        queued -= request->rows;
        output_under = release_output_locked(*request, let_go) || output_under;
      }
      writing.clear();
    }
    for (const auto& request : batch) request->done.ring();
    if (output_under) {
      log::info(kServeTarget, "log queue output back under its bound, stage output kept again",
                {{"count", std::to_string(let_go)}});
    }
    for (const auto& [asset, f] : failed_late) {
      log::warn(kServeTarget, "failed to log row", {{"asset", asset}, {"error", f.error().display()}});
    }
  }

  // The job: everything pending, batch after batch, until nothing is.
  void flush() {
    for (;;) {
      Batch batch;
      {
        std::lock_guard lock(mu);
        if (pending.empty()) {
          flushing = false;
          return;
        }
        batch.swap(pending);
        writing = batch;
      }
      settle(batch, write_batch(batch));
    }
  }

  // Queues the request and starts the job unless one runs; false (nothing
  // queued) when the queue has no room for it. When the pool no longer
  // takes jobs, everything pending fails at once.
  bool enqueue(std::shared_ptr<Request> request, const std::shared_ptr<Shared>& self) {
    std::optional<OutputLetGo> let_go;
    bool start = false;
    {
      std::lock_guard lock(mu);
      if (queued + request->rows > limits.max_queued) return false;
      queued += request->rows;
      let_go = hold_output_locked(*request);
      pending.push_back(std::move(request));
      start = !std::exchange(flushing, true);
    }
    if (let_go) {
      log::warn(kServeTarget, "log queue holds too much stage output, new stage rows are written without it",
                {{"asset", let_go->asset},
                 {"stage", let_go->stage},
                 {"max_bytes", std::to_string(limits.max_queued_output)}});
    }
    if (!start) return true;
    if (pool->submit([self] { self->flush(); })) return true;
    Batch refused;
    {
      std::lock_guard lock(mu);
      flushing = false;
      refused.swap(pending);
    }
    for (const auto& r : refused) {
      std::vector<EntryEnd> ends(r->entries.size(), failure("the log writer no longer runs"));
      settle({r}, std::move(ends));
    }
    return true;
  }

  // Whether the request is done; when it is not, its caller stops waiting.
  bool take_or_leave(Request& request) {
    std::lock_guard lock(mu);
    if (!request.finished) request.waiting = false;
    return request.finished;
  }

  void release_waiters() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    for (const auto& r : unfinished()) r->done.ring();
  }

  bool waits_released() {
    std::lock_guard lock(mu);
    return released;
  }

  void give_up() {
    given_up.store(true);
    {
      std::lock_guard lock(pause_mu);
    }
    pause_cv.notify_all();
    std::lock_guard lock(store_mu);
    if (store) store->database().abandon();
  }
};

namespace {

// Leaves the request to the writer when its caller goes (cancelled, or
// done waiting) before it was finished.
struct LeaveOnExit {
  std::shared_ptr<LogWriter::Shared> shared;
  std::shared_ptr<Request> request;
  ~LeaveOnExit();
};

}  // namespace

LeaveOnExit::~LeaveOnExit() { shared->take_or_leave(*request); }

namespace {

LogWriter::Opener opener_at(std::filesystem::path db_path, std::filesystem::path logs_dir) {
  return [db_path = std::move(db_path), logs_dir = std::move(logs_dir)] { return log::LogStore::open(db_path, logs_dir); };
}

}  // namespace

LogWriter::LogWriter(log::LogStore store, std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> pool,
                     Limits limits, Opener open_again)
    : db_path_(std::move(db_path)) {
  if (!open_again) open_again = opener_at(db_path_, store.logs_dir());
  shared_ = std::make_shared<Shared>(std::move(store), db_path_, std::move(open_again), std::move(pool), limits);
}

LogWriter::~LogWriter() { stop(); }

void LogWriter::stop() { shared_->give_up(); }

void LogWriter::release_waiters() { shared_->release_waiters(); }

async::Task<std::optional<std::vector<LogWriter::Outcome>>> LogWriter::write(std::vector<Entry> entries) {
  if (entries.empty()) co_return std::vector<Outcome>{};
  auto executor = co_await async::asio::this_coro::executor;
  auto request = std::make_shared<Request>(std::move(entries), executor);
  if (!shared_->enqueue(request, shared_)) {
    co_return std::vector<Outcome>(request->entries.size(), failure("the log queue is full"));
  }
  const LeaveOnExit leave{shared_, request};
  // While the database is held, what comes now waits behind what is
  // queued: waiting would only hold the caller up.
  if (!shared_->waits_released() && !shared_->spell.load()) co_await async::with_timeout(request->done.wait(), shared_->limits.wait);
  if (!shared_->take_or_leave(*request)) co_return std::nullopt;
  co_return std::move(request->outcomes);
}

async::Task<std::size_t> LogWriter::finish(std::chrono::milliseconds limit, std::function<bool()> hurried) {
  shared_->release_waiters();
  const auto deadline = async::Clock::now() + limit;
  while (!shared_->idle() && async::Clock::now() < deadline && !(hurried && hurried())) {
    co_await async::sleep_for(kFinishPoll);
  }
  if (!shared_->idle()) {
    // The job's busy wait ends within milliseconds; an interrupt that
    // came between two statements is lost, so it is repeated.
    const auto left_by = async::Clock::now() + kGiveUpLimit;
    while (!shared_->idle() && async::Clock::now() < left_by) {
      shared_->give_up();
      co_await async::sleep_for(kFinishPoll);
    }
  }
  std::size_t unwritten = 0;
  {
    std::lock_guard lock(shared_->mu);
    unwritten = shared_->unwritten + (shared_->idle_locked() ? 0 : shared_->queued);
  }
  if (unwritten > 0) log::warn(kServeTarget, "log rows not written", {{"count", std::to_string(unwritten)}});
  co_return unwritten;
}

}  // namespace tarv::serve
