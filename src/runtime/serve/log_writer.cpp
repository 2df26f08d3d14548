// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/serve/log_writer.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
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

// What one `write` handed over. The outcomes, `finished` and `waiting`
// are under the writer's mutex; the job rings once it has set them.
struct Request {
  Request(std::vector<LogWriter::Entry> e, const async::asio::any_io_executor& executor)
      : entries(std::move(e)), done(executor) {}
  std::vector<LogWriter::Entry> entries;
  std::vector<Outcome> outcomes;
  bool finished = false;
  bool waiting = true;  // false once the caller no longer waits: the writer reports then
  async::detail::Doorbell done;
};

using Batch = std::vector<std::shared_ptr<Request>>;

log::BatchWrite batch_write_of(const LogWriter::Entry& entry) {
  if (const auto* e = std::get_if<LogWriter::Evaluation>(&entry)) {
    return log::EvaluateLogWrite{e->evaluation_id, &e->result, e->started_at, e->finished_at};
  }
  if (const auto* lock_row = std::get_if<log::LockLogRow>(&entry)) return *lock_row;
  return &std::get<sync::SyncExecutionResult>(entry);
}

Outcome failure(const char* text) { return fail(log::LogError(IoError::other(text))); }

// How often `finish` looks at the queue, and how long it waits for a job
// that was given up to end.
constexpr std::chrono::milliseconds kFinishPoll{10};
constexpr std::chrono::seconds kGiveUpLimit{2};

}  // namespace

struct LogWriter::Shared {
  Shared(log::LogStore s, std::shared_ptr<async::BlockingPool> p, Limits l)
      : store(std::move(s)), pool(std::move(p)), limits(l) {}

  log::LogStore store;  // used by the one running job only (abandon aside)
  std::shared_ptr<async::BlockingPool> pool;
  Limits limits;
  std::atomic<bool> given_up{false};
  std::atomic<bool> busy_spell{false};  // set by the job: the database is held
  std::mutex mu;
  Batch pending;              // under mu
  Batch writing;              // under mu: the batch the job writes
  std::size_t queued = 0;     // under mu: entries pending or being written
  std::size_t unwritten = 0;  // under mu: entries given up
  bool flushing = false;      // under mu: a job runs (or is queued)
  bool released = false;      // under mu: callers no longer wait

  bool idle_locked() const { return !flushing && pending.empty(); }
  bool idle() {
    std::lock_guard lock(mu);
    return idle_locked();
  }

  std::size_t queued_now() {
    std::lock_guard lock(mu);
    return queued;
  }

  void held(std::size_t entries) {
    if (busy_spell) return;
    busy_spell = true;
    log::warn(kServeTarget, "log database is busy, rows stay queued",
              {{"queued", std::to_string(std::max(entries, queued_now()))}});
  }

  void freed() {
    if (!busy_spell) return;
    busy_spell = false;
    log::info(kServeTarget, "log database free again, queued rows written");
  }

  // Writes `writes` with one commit, trying again while the database is
  // held, until given up. A batch that fails as a whole for another
  // reason is written one entry at a time, so that each fails alone.
  std::vector<EntryEnd> write_all(const std::vector<log::BatchWrite>& writes) {
    for (;;) {
      if (given_up.load()) return std::vector<EntryEnd>(writes.size());
      auto written = store.write_batch(writes);
      if (written) {
        freed();
        std::vector<EntryEnd> out;
        out.reserve(writes.size());
        for (auto& o : *written) out.emplace_back(std::move(o));
        return out;
      }
      if (given_up.load()) return std::vector<EntryEnd>(writes.size());
      if (log::is_busy(written.error())) {
        held(writes.size());  // the busy time-out waited already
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
      for (const auto& entry : request->entries) writes.push_back(batch_write_of(entry));
    }
    try {
      return write_all(writes);
    } catch (const std::exception& e) {
      return std::vector<EntryEnd>(writes.size(), Outcome(fail(log::LogError(IoError::other(e.what())))));
    }
  }

  // Hands the ends to the requests still waited for; reports the failures
  // of the others itself (what was given up is only counted).
  void settle(const Batch& batch, std::vector<EntryEnd> ends) {
    std::vector<Outcome> failed_late;
    {
      std::lock_guard lock(mu);
      std::size_t next = 0;
      for (const auto& request : batch) {
        for (std::size_t i = 0; i < request->entries.size(); ++i) {
          EntryEnd& end = ends[next++];
          if (!end) ++unwritten;
          Outcome outcome = end ? std::move(*end) : failure("not written: the log writer stopped");
          if (!request->waiting && end && !outcome) failed_late.push_back(outcome);
          request->outcomes.push_back(std::move(outcome));
        }
        request->finished = true;
      }
      queued -= next;
      writing.clear();
    }
    for (const auto& request : batch) request->done.ring();
    for (const auto& f : failed_late) log::warn(kServeTarget, "failed to log row", {{"error", f.error().display()}});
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
    {
      std::lock_guard lock(mu);
      if (queued + request->entries.size() > limits.max_queued) return false;
      queued += request->entries.size();
      pending.push_back(std::move(request));
      if (flushing) return true;
      flushing = true;
    }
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
    Batch waiting;
    {
      std::lock_guard lock(mu);
      released = true;
      waiting = pending;
      waiting.insert(waiting.end(), writing.begin(), writing.end());
    }
    for (const auto& r : waiting) r->done.ring();
  }

  bool waits_released() {
    std::lock_guard lock(mu);
    return released;
  }

  void give_up() {
    given_up.store(true);
    store.database().abandon();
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

LogWriter::LogWriter(log::LogStore store, std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> pool,
                     Limits limits)
    : db_path_(std::move(db_path)), shared_(std::make_shared<Shared>(std::move(store), std::move(pool), limits)) {}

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
  if (!shared_->waits_released() && !shared_->busy_spell.load()) co_await async::with_timeout(request->done.wait(), shared_->limits.wait);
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
