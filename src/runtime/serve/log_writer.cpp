// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "runtime/serve/log_writer.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/async/doorbell.hpp"
#include "runtime/async/runtime.hpp"

namespace tarv::serve {

namespace {

using Outcome = LogWriter::Outcome;

// What one `write` handed over; the outcomes are set by the writer's job
// before it rings.
struct Request {
  Request(std::vector<LogWriter::Entry> e, const async::asio::any_io_executor& executor)
      : entries(std::move(e)), done(executor) {}
  std::vector<LogWriter::Entry> entries;
  std::vector<Outcome> outcomes;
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

}  // namespace

struct LogWriter::Shared {
  Shared(log::LogStore s, std::shared_ptr<async::BlockingPool> p) : store(std::move(s)), pool(std::move(p)) {}

  log::LogStore store;  // used by the one running job only
  std::shared_ptr<async::BlockingPool> pool;
  std::atomic<bool> stopping{false};
  std::mutex mu;
  Batch pending;          // under mu
  bool flushing = false;  // under mu: a job runs (or is queued)

  // Writes `writes` with one commit, trying again while the database is
  // busy (until stopped). A batch that fails as a whole for another
  // reason is written one entry at a time, so that each fails alone.
  std::vector<Outcome> write_all(const std::vector<log::BatchWrite>& writes) {
    for (;;) {
      auto written = store.write_batch(writes);
      if (written) return std::move(written).value();
      if (log::is_busy(written.error()) && !stopping.load()) continue;  // the busy time-out waited already
      if (writes.size() > 1 && !log::is_busy(written.error())) return write_each(writes);
      return std::vector<Outcome>(writes.size(), Outcome(fail(written.error())));
    }
  }

  std::vector<Outcome> write_each(const std::vector<log::BatchWrite>& writes) {
    std::vector<Outcome> out;
    out.reserve(writes.size());
    for (const auto& w : writes) out.push_back(std::move(write_all({w}).front()));
    return out;
  }

  void write_batch(const Batch& batch) {
    std::vector<log::BatchWrite> writes;
    for (const auto& request : batch) {
      for (const auto& entry : request->entries) writes.push_back(batch_write_of(entry));
    }
    std::vector<Outcome> outcomes;
    try {
      outcomes = write_all(writes);
    } catch (const std::exception& e) {
      outcomes.assign(writes.size(), Outcome(fail(log::LogError(IoError::other(e.what())))));
    }
    std::size_t next = 0;
    for (const auto& request : batch) {
      for (std::size_t i = 0; i < request->entries.size(); ++i) request->outcomes.push_back(std::move(outcomes[next++]));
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
      }
      write_batch(batch);
      for (const auto& request : batch) request->done.ring();
    }
  }

  // Queues the request and starts the job unless one runs. When the pool
  // no longer takes jobs, everything pending fails at once.
  void enqueue(std::shared_ptr<Request> request, const std::shared_ptr<Shared>& self) {
    {
      std::lock_guard lock(mu);
      pending.push_back(std::move(request));
      if (flushing) return;
      flushing = true;
    }
    if (pool->submit([self] { self->flush(); })) return;
    Batch refused;
    {
      std::lock_guard lock(mu);
      flushing = false;
      refused.swap(pending);
    }
    const Outcome gone = fail(log::LogError(IoError::other("the log writer no longer runs")));
    for (const auto& r : refused) {
      r->outcomes.assign(r->entries.size(), gone);
      r->done.ring();
    }
  }
};

LogWriter::LogWriter(log::LogStore store, std::filesystem::path db_path, std::shared_ptr<async::BlockingPool> pool)
    : db_path_(std::move(db_path)), shared_(std::make_shared<Shared>(std::move(store), std::move(pool))) {}

LogWriter::~LogWriter() { stop(); }

void LogWriter::stop() { shared_->stopping.store(true); }

async::Task<std::vector<LogWriter::Outcome>> LogWriter::write(std::vector<Entry> entries) {
  if (entries.empty()) co_return std::vector<Outcome>{};
  auto executor = co_await async::asio::this_coro::executor;
  auto request = std::make_shared<Request>(std::move(entries), executor);
  shared_->enqueue(request, shared_);
  co_await request->done.wait();
  co_return std::move(request->outcomes);
}

}  // namespace tarv::serve
