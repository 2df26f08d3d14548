#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "runtime/async/runtime.hpp"
#include "runtime/async/task_set.hpp"
#include "runtime/async/timer.hpp"
#include "runtime/log/store.hpp"
#include "runtime/serve/log_writer.hpp"
#include "runtime/trace/event.hpp"
#include "support/files.hpp"

namespace serve_log_writer_test {

using namespace tarv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using serve::LogWriter;

namespace {

constexpr int kWriters = 300;
constexpr int kRowsEach = 4;

// A writer whose connection gives up on a held database after
// `busy_ms`, so that holding it makes the writer try again and again.
struct Fixture {
  test::TempDir dir;
  async::Runtime runtime{4};
  std::shared_ptr<LogWriter> writer;

  explicit Fixture(int busy_ms = 1, LogWriter::Limits limits = {}) {
    auto store = log::LogStore::open(db(), dir / "logs").value();
    EXPECT_TRUE(store.database().set_busy_timeout(busy_ms).has_value());
    writer = std::make_shared<LogWriter>(std::move(store), db(), runtime.blocking(), limits);
  }
  fs::path db() const { return dir / "logs.db"; }
};

// Another process's connection that takes the write lock again and again
// for a while, until told to stop.
class Holder {
 public:
  explicit Holder(const fs::path& db) : store_(log::LogStore::open(db, db.parent_path() / "logs").value()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (store_.database().execute_batch("BEGIN IMMEDIATE")) {
          std::this_thread::sleep_for(15ms);
          (void)store_.database().execute_batch("COMMIT");
        }
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  ~Holder() { release(); }
  void release() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }

 private:
  log::LogStore store_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

LogWriter::Entry lock_row(const std::string& asset, std::uint32_t attempt, const std::string& timestamp) {
  return log::LockLogRow{"owner-" + asset, asset, attempt, "waiting", timestamp};
}

// One asset's rows, handed over one at a time as a controller does (each
// awaited before the next); the failed outcomes are counted.
async::Task<int> write_in_turn(std::shared_ptr<LogWriter> writer, std::string asset, bool bad_second) {
  int failed = 0;
  for (std::uint32_t attempt = 1; attempt <= kRowsEach; ++attempt) {
    const bool bad = bad_second && attempt == 2;
    std::vector<LogWriter::Entry> entries;
    entries.push_back(lock_row(asset, attempt, bad ? "no time" : "2026-01-02T03:04:05Z"));
    auto outcomes = co_await writer->write(std::move(entries));
    if (outcomes && !outcomes->at(0)) ++failed;
  }
  co_return failed;
}

// The attempts of each asset's rows, in the order they are in the table.
std::map<std::string, std::vector<std::string>> stages_by_asset(const fs::path& db) {
  auto store = log::LogStore::open(db, db.parent_path() / "logs").value();
  auto stmt = store.database().prepare("SELECT asset_name, stage FROM sync_logs ORDER BY rowid").value();
  std::map<std::string, std::vector<std::string>> out;
  while (stmt.step().value()) out[stmt.column_bytes(0)].push_back(stmt.column_bytes(1));
  return out;
}

}  // namespace

TEST(ServeLogWriter, HundredsOfWritersAtOnceOnAHeldDatabaseLoseNoRowAndKeepTheirOrder) {
  log::Capture capture;
  Fixture f;
  Holder holder(f.db());
  async::TaskSet<int> writers(f.runtime.executor());
  for (int i = 0; i < kWriters; ++i) {
    const std::string asset = "asset_" + std::to_string(i);
    writers.spawn(asset, write_in_turn(f.writer, asset, i == 7));
  }
  std::map<std::string, int> failed;
  for (int i = 0; i < kWriters; ++i) {
    auto done = f.runtime.block_on(writers.next());
    ASSERT_TRUE(done.outcome && *done.outcome) << done.label;
    failed[done.label] = **done.outcome;
  }
  holder.release();
  EXPECT_EQ(f.runtime.block_on(f.writer->finish(30s)), 0u);

  // Only the row without a usable time failed (seen by its writer, or
  // reported by the log writer when the writer no longer waited), and
  // only it is missing; each asset's rows stand in the order they were
  // handed over.
  for (const auto& [asset, count] : failed) {
    if (asset != "asset_7") {
      EXPECT_EQ(count, 0) << asset;
    }
  }
  EXPECT_EQ(failed["asset_7"] + capture.find(log::Level::Warn, "failed to log row").size(), 1u);
  auto stages = stages_by_asset(f.db());
  ASSERT_EQ(stages.size(), static_cast<std::size_t>(kWriters));
  const std::vector<std::string> all = {"lock_retry_1", "lock_retry_2", "lock_retry_3", "lock_retry_4"};
  const std::vector<std::string> without_second = {"lock_retry_1", "lock_retry_3", "lock_retry_4"};
  for (const auto& [asset, order] : stages) EXPECT_EQ(order, asset == "asset_7" ? without_second : all) << asset;
}

TEST(ServeLogWriter, EntriesOfOneWriteKeepTheirOrderAndFailAlone) {
  Fixture f;
  std::vector<LogWriter::Entry> entries;
  entries.push_back(lock_row("a", 1, "2026-01-02T03:04:05Z"));
  entries.push_back(lock_row("a", 2, "2026-1-2T03:04:05Z"));
  entries.push_back(lock_row("a", 1, "2026-01-02T03:04:06Z"));  // the same key again: refused
  sync::SyncExecutionResult bad_name;
  bad_name.asset_name = "a/b";
  entries.emplace_back(bad_name);
  entries.push_back(lock_row("a", 3, "2026-01-02T03:04:07Z"));
  auto written = f.runtime.block_on(f.writer->write(std::move(entries)));
  ASSERT_TRUE(written);
  const auto& outcomes = *written;
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_TRUE(outcomes[0].has_value());
  ASSERT_FALSE(outcomes[1].has_value());
  EXPECT_EQ(outcomes[1].error().display(), "invalid timestamp format: 2026-1-2T03:04:05Z");
  EXPECT_FALSE(outcomes[2].has_value());
  ASSERT_FALSE(outcomes[3].has_value());
  EXPECT_EQ(outcomes[3].error().display(), "invalid asset name: a/b");
  EXPECT_TRUE(outcomes[4].has_value());
  EXPECT_EQ(stages_by_asset(f.db())["a"], (std::vector<std::string>{"lock_retry_1", "lock_retry_3"}));
}

std::vector<LogWriter::Entry> one_row(const std::string& asset, std::uint32_t attempt) {
  std::vector<LogWriter::Entry> entries;
  entries.push_back(lock_row(asset, attempt, "2026-01-02T03:04:05Z"));
  return entries;
}

// Another connection holds the write lock (BEGIN IMMEDIATE) until told.
struct HeldDatabase {
  explicit HeldDatabase(const fs::path& db) : other(log::LogStore::open(db, db.parent_path() / "logs").value()) {
    EXPECT_TRUE(other.database().execute_batch("BEGIN IMMEDIATE").has_value());
  }
  void release() { EXPECT_TRUE(other.database().execute_batch("COMMIT").has_value()); }
  log::LogStore other;
};

// While another connection holds the database, each write waits at most
// the busy time-out and its rows stay queued; once the database frees,
// every queued row is written, once, in order.
TEST(ServeLogWriter, AHeldDatabaseHoldsNoCallerAndLosesNoRow) {
  log::Capture capture;
  Fixture f(200, LogWriter::Limits{300ms});
  HeldDatabase held(f.db());
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    auto pending = async::asio::co_spawn(f.runtime.executor(), f.writer->write(one_row("a", attempt)),
                                         async::asio::use_future);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << attempt;
    EXPECT_FALSE(pending.get().has_value()) << attempt;  // still queued
  }
  EXPECT_EQ(capture.find(log::Level::Warn, "log database is busy, rows stay queued").size(), 1u);
  EXPECT_TRUE(stages_by_asset(f.db()).empty());
  held.release();
  EXPECT_EQ(f.runtime.block_on(f.writer->finish(30s)), 0u);
  EXPECT_EQ(stages_by_asset(f.db())["a"], (std::vector<std::string>{"lock_retry_1", "lock_retry_2", "lock_retry_3"}));
  EXPECT_EQ(capture.find(log::Level::Info, "log database free again, queued rows written").size(), 1u);
  EXPECT_TRUE(capture.find(log::Level::Warn, "log rows not written").empty());
}

// A busy handler that holds the writer's first attempt on a held database
// until the test opens it, then answers "busy"; later attempts answer
// "busy" after a short pause.
struct BusyGate {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  static int handler(void* self, int /*count*/) {
    auto* gate = static_cast<BusyGate*>(self);
    std::unique_lock lock(gate->mu);
    if (gate->open) {
      lock.unlock();
      std::this_thread::sleep_for(5ms);
      return 0;
    }
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [gate] { return gate->open; });
    return 0;
  }
  void open_now() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool was_entered() {
    std::lock_guard lock(mu);
    return entered;
  }
};

// Opens the gate once the writer's attempt waits in it.
async::Task<void> open_when_entered(BusyGate* gate) {
  while (!gate->was_entered()) co_await async::sleep_for(1ms);
  gate->open_now();
}

// The moment the writer's attempt finds the database held, every caller
// still waiting goes on: the one whose rows were in that attempt and the
// one that handed its rows over while it ran (neither waits for a timer of
// its own, which here would last an hour). Rows are written later, once,
// in order.
TEST(ServeLogWriter, CallersWaitingWhenAnAttemptFindsTheDatabaseHeldGoOnAtOnce) {
  log::Capture capture;
  test::TempDir dir;
  const fs::path db = dir / "logs.db";
  BusyGate gate;
  // One worker: the two writes reach their waits before the gate opens.
  async::Runtime runtime{1};
  auto store = log::LogStore::open(db, dir / "logs").value();
  sqlite3_busy_handler(store.database().handle(), &BusyGate::handler, &gate);
  auto writer = std::make_shared<LogWriter>(std::move(store), db, runtime.blocking(), LogWriter::Limits{1h});
  HeldDatabase held(db);
  struct LetGo {
    std::shared_ptr<LogWriter> writer;
    BusyGate* gate;
    ~LetGo() {
      gate->open_now();
      writer->release_waiters();
    }
  } let_go{writer, &gate};

  auto first = async::asio::co_spawn(runtime.executor(), writer->write(one_row("a", 1)), async::asio::use_future);
  auto second = async::asio::co_spawn(runtime.executor(), writer->write(one_row("a", 2)), async::asio::use_future);
  auto opened = async::asio::co_spawn(runtime.executor(), open_when_entered(&gate), async::asio::use_future);
  ASSERT_EQ(opened.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(first.get().has_value());  // still queued
  EXPECT_FALSE(second.get().has_value());
  // While the spell lasts a write does not wait at all.
  auto third = async::asio::co_spawn(runtime.executor(), writer->write(one_row("a", 3)), async::asio::use_future);
  ASSERT_EQ(third.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(third.get().has_value());
  EXPECT_EQ(capture.find(log::Level::Warn, "log database is busy, rows stay queued").size(), 1u);

  held.release();
  EXPECT_EQ(runtime.block_on(writer->finish(30s)), 0u);
  EXPECT_EQ(stages_by_asset(db)["a"], (std::vector<std::string>{"lock_retry_1", "lock_retry_2", "lock_retry_3"}));
  EXPECT_EQ(capture.find(log::Level::Info, "log database free again, queued rows written").size(), 1u);
}

// The last attempt at a database that stays held ends within its limit,
// although the store's own busy wait is longer: the rows still queued are
// given up and counted in one warning, and none is written later.
TEST(ServeLogWriter, TheLastAttemptOnAHeldDatabaseEndsInTimeWithOneWarning) {
  log::Capture capture;
  Fixture f(log::LogStore::kBusyTimeoutMs * 4, LogWriter::Limits{200ms});
  HeldDatabase held(f.db());
  for (std::uint32_t attempt = 1; attempt <= 3; ++attempt) {
    auto pending = async::asio::co_spawn(f.runtime.executor(), f.writer->write(one_row("a", attempt)),
                                         async::asio::use_future);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << attempt;
    EXPECT_FALSE(pending.get().has_value()) << attempt;
  }
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(f.runtime.block_on(f.writer->finish(300ms)), 3u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(log::LogStore::kBusyTimeoutMs));
  auto warnings = capture.find(log::Level::Warn, "log rows not written");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at(0).value, "3");
  held.release();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(stages_by_asset(f.db()).empty());
}

// The queue is bounded: a write past the bound fails at once, alone; the
// rows queued before it are written when the database frees.
TEST(ServeLogWriter, AWritePastTheQueueBoundFailsAtOnce) {
  Fixture f(1, LogWriter::Limits{100ms, 2});
  HeldDatabase held(f.db());
  EXPECT_FALSE(f.runtime.block_on(f.writer->write(one_row("a", 1))).has_value());
  EXPECT_FALSE(f.runtime.block_on(f.writer->write(one_row("a", 2))).has_value());
  auto refused = f.runtime.block_on(f.writer->write(one_row("a", 3)));
  ASSERT_TRUE(refused);
  ASSERT_EQ(refused->size(), 1u);
  ASSERT_FALSE(refused->front().has_value());
  EXPECT_EQ(refused->front().error().display(), "I/O error: the log queue is full");
  held.release();
  EXPECT_EQ(f.runtime.block_on(f.writer->finish(30s)), 0u);
  EXPECT_EQ(stages_by_asset(f.db())["a"], (std::vector<std::string>{"lock_retry_1", "lock_retry_2"}));
}

LogWriter::Entry three_conditions(const std::string& id) {
  evaluate::AssetEvalResult result{"a", false, {}, std::nullopt};
  for (const char* name : {"c1", "c2", "c3"}) {
    result.conditions.push_back(evaluate::ConditionResult{name, "SQL", evaluate::ConditionStatus::drifted("no")});
  }
  return LogWriter::Evaluation{id, std::move(result), "2026-01-02T03:04:05Z", "2026-01-02T03:04:05Z"};
}

// The bound counts rows: an evaluation of three conditions takes three
// places, so a second one no longer fits under a bound of four while a
// lock row still does.
TEST(ServeLogWriter, TheQueueBoundCountsRows) {
  Fixture f(1, LogWriter::Limits{100ms, 4});
  HeldDatabase held(f.db());
  std::vector<LogWriter::Entry> first;
  first.push_back(three_conditions("e1"));
  EXPECT_FALSE(f.runtime.block_on(f.writer->write(std::move(first))).has_value());
  std::vector<LogWriter::Entry> second;
  second.push_back(three_conditions("e2"));
  auto refused = f.runtime.block_on(f.writer->write(std::move(second)));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->front().has_value());
  EXPECT_EQ(refused->front().error().display(), "I/O error: the log queue is full");
  EXPECT_FALSE(f.runtime.block_on(f.writer->write(one_row("a", 1))).has_value());
  held.release();
  EXPECT_EQ(f.runtime.block_on(f.writer->finish(30s)), 0u);
  EXPECT_EQ(stages_by_asset(f.db())["a"], (std::vector<std::string>{"lock_retry_1"}));
  auto store = log::LogStore::open(f.db(), f.dir / "logs").value();
  auto count = store.database().prepare("SELECT count(*) FROM evaluate_logs").value();
  ASSERT_TRUE(count.step().value());
  EXPECT_EQ(count.column_int64(0), 3);
}

// A row that fails after its caller stopped waiting is reported by the
// writer, naming its asset.
TEST(ServeLogWriter, ALateFailureNamesItsAsset) {
  log::Capture capture;
  Fixture f(200, LogWriter::Limits{300ms});
  HeldDatabase held(f.db());
  std::vector<LogWriter::Entry> entries;
  entries.push_back(lock_row("orders", 1, "no time"));
  EXPECT_FALSE(f.runtime.block_on(f.writer->write(std::move(entries))).has_value());
  held.release();
  EXPECT_EQ(f.runtime.block_on(f.writer->finish(30s)), 0u);
  auto failed = capture.find(log::Level::Warn, "failed to log row");
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed[0].fields.size(), 2u);
  EXPECT_EQ(failed[0].fields[0].name, "asset");
  EXPECT_EQ(failed[0].fields[0].value, "orders");
}

}  // namespace serve_log_writer_test
