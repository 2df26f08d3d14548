// The log writer against a database that cannot be written for a while:
// a full disk, a read-only directory, a file deleted or replaced under it,
// stage output files that cannot be written.
#include <gtest/gtest.h>

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/log/store.hpp"
#include "runtime/serve/log_writer.hpp"
#include "runtime/trace/event.hpp"
#include "support/files.hpp"

namespace serve_log_writer_faults_test {

using namespace tarv;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using serve::LogWriter;

namespace {

constexpr const char* kStarted = "2026-01-02T03:04:05Z";

// One evaluation of `asset` under `id` with `conditions` drifted
// conditions, each with a detail of `detail_bytes` (large ones need new
// database pages).
LogWriter::Entry evaluation(const std::string& asset, const std::string& id, int conditions = 2,
                            std::size_t detail_bytes = 16) {
  evaluate::AssetEvalResult result{asset, false, {}, std::nullopt};
  for (int i = 0; i < conditions; ++i) {
    result.conditions.push_back(evaluate::ConditionResult{"c" + std::to_string(i), "SQL",
                                                         evaluate::ConditionStatus::drifted(std::string(detail_bytes, 'x'))});
  }
  return LogWriter::Evaluation{id, std::move(result), kStarted, kStarted};
}

LogWriter::Entry sync_of(const std::string& asset, const std::string& execution_id) {
  sync::SyncExecutionResult r{execution_id, asset, {}, false};
  r.stages.push_back(sync::StageResult{sync::Stage::Run, 0, "out of " + execution_id, "err of " + execution_id,
                                       kStarted, kStarted, {"true"}});
  return r;
}

std::vector<LogWriter::Entry> one(LogWriter::Entry e) {
  std::vector<LogWriter::Entry> entries;
  entries.push_back(std::move(e));
  return entries;
}

// The rows of a table as "a|b" texts in row order, read through a
// connection of their own; NULL as "NULL".
std::vector<std::string> rows(const fs::path& db, const std::string& sql) {
  auto store = log::LogStore::open(db, db.parent_path() / "logs").value();
  auto stmt = store.database().prepare(sql).value();
  std::vector<std::string> out;
  while (stmt.step().value()) {
    std::string row;
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (i) row += "|";
      row += stmt.column_type(i) == platform::sqlite::Type::Null ? "NULL" : stmt.column_bytes(i);
    }
    out.push_back(row);
  }
  return out;
}

std::vector<std::string> evaluation_rows(const fs::path& db) {
  return rows(db, "SELECT evaluation_id, condition_name FROM evaluate_logs ORDER BY rowid");
}

// "id|c0", "id|c1" for each id, in order.
std::vector<std::string> expected_rows(const std::vector<std::string>& ids, int conditions = 2) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    for (int i = 0; i < conditions; ++i) out.push_back(id + "|c" + std::to_string(i));
  }
  return out;
}

// Hands the entries over and expects them still queued (not failed).
void expect_queued(async::Runtime& runtime, LogWriter& writer, LogWriter::Entry entry) {
  auto written = runtime.block_on(writer.write(one(std::move(entry))));
  if (written) {
    ASSERT_EQ(written->size(), 1u);
    EXPECT_TRUE(written->front().has_value()) << written->front().error().display();
  }
}

std::string field(const log::Event& event, const std::string& name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return "";
}

// The directory made read-only: immutable for root (whom modes do not
// stop), mode 0555 for anyone else; `ok` says whether it took.
class ReadOnlyDir {
 public:
  explicit ReadOnlyDir(fs::path dir) : dir_(std::move(dir)) {
    if (::geteuid() == 0) {
      set_immutable(true);
    } else {
      fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    const int probe = ::open((dir_ / "probe").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ok_ = probe < 0;
    if (probe >= 0) ::close(probe);
  }
  ~ReadOnlyDir() { writable(); }
  bool ok() const { return ok_; }
  void writable() {
    if (::geteuid() == 0) {
      set_immutable(false);
    } else {
      fs::permissions(dir_, fs::perms::owner_all);
    }
  }

 private:
  void set_immutable(bool on) {
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      (void)::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    ::close(fd);
  }
  fs::path dir_;
  bool ok_ = false;
};

// A small tmpfs mounted on a directory for the test (root only).
class SmallDisk {
 public:
  explicit SmallDisk(fs::path dir) : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=2m") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Fills what is left of the disk with one file.
  void fill() {
    const int fd = ::open(filler().c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    ::close(fd);
  }
  void free_space() { fs::remove(filler()); }

 private:
  fs::path filler() const { return dir_ / "filler"; }
  fs::path dir_;
  bool mounted_ = false;
};

}  // namespace

// A database whose disk is full (injected: its page count capped while
// `full` holds) keeps every row queued, in order; once space returns
// each is written once. One WARN when it starts, one INFO at its end.
TEST(ServeLogWriterFaults, ADatabaseWithoutSpaceKeepsItsRowsUntilSpaceReturns) {
  log::Capture capture;
  test::TempDir dir;
  async::Runtime runtime{4};
  const fs::path db = dir / "logs.db";
  std::atomic<bool> full{true};
  auto open = [db, &full]() -> Expected<log::LogStore, log::LogError> {
    auto store = log::LogStore::open(db, db.parent_path() / "logs");
    // The cap cannot go below the pages in use: new pages are refused.
    if (store && full) (void)store->database().execute_batch("PRAGMA max_page_count=1");
    return store;
  };
  LogWriter writer(open().value(), db, runtime.blocking(), LogWriter::Limits{100ms}, open);

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back("e" + std::to_string(i));
    expect_queued(runtime, writer, evaluation("a", ids.back(), 2, 20000));
  }
  std::this_thread::sleep_for(300ms);  // a few attempts fail meanwhile
  EXPECT_TRUE(evaluation_rows(db).empty());
  auto warned = capture.find(log::Level::Warn, "log database cannot be written, rows stay queued");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(field(warned[0], "error").find("disk is full"), std::string::npos) << field(warned[0], "error");
  EXPECT_EQ(field(warned[0], "path"), db.string());

  full = false;
  EXPECT_EQ(runtime.block_on(writer.finish(30s)), 0u);
  EXPECT_EQ(evaluation_rows(db), expected_rows(ids));
  EXPECT_EQ(capture.find(log::Level::Info, "log database writable again, queued rows written").size(), 1u);
  EXPECT_TRUE(capture.find(log::Level::Warn, "failed to log row").empty());
}

// The same on a real file system that fills up (a 2 MiB tmpfs; root
// only): rows and a sync's stage output files wait for the space and are
// all written, once, when it returns.
TEST(ServeLogWriterFaults, AFullFileSystemLosesNoRowOnceSpaceReturns) {
  test::TempDir dir;
  SmallDisk disk(dir / "state");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  log::Capture capture;
  async::Runtime runtime{4};
  const fs::path db = dir / "state" / "logs.db";
  LogWriter writer(log::LogStore::open(db, dir / "state" / "logs").value(), db, runtime.blocking(),
                   LogWriter::Limits{100ms});
  ASSERT_TRUE(runtime.block_on(writer.write(one(evaluation("a", "before")))));

  disk.fill();
  std::vector<std::string> ids{"before"};
  for (int i = 0; i < 8; ++i) {
    ids.push_back("e" + std::to_string(i));
    expect_queued(runtime, writer, evaluation("a", ids.back(), 2, 8000));
  }
  expect_queued(runtime, writer, sync_of("a", "x1"));
  std::this_thread::sleep_for(500ms);
  auto warned = capture.find(log::Level::Warn, "log database cannot be written, rows stay queued");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(field(warned[0], "error").find("disk is full"), std::string::npos) << field(warned[0], "error");

  disk.free_space();
  EXPECT_EQ(runtime.block_on(writer.finish(30s)), 0u);
  EXPECT_EQ(evaluation_rows(db), expected_rows(ids));
  const auto stage = rows(db, "SELECT execution_id, stdout_path FROM sync_logs");
  ASSERT_EQ(stage.size(), 1u);
  const fs::path out = stage[0].substr(3);
  EXPECT_EQ(test::read_file(out), "out of x1");
  EXPECT_EQ(capture.find(log::Level::Info, "log database writable again, queued rows written").size(), 1u);
  EXPECT_TRUE(capture.find(log::Level::Warn, "failed to log row").empty());
}

// A logs.db deleted, or replaced by another database, under the writer:
// one WARN naming it, and the rows from then on are in the file at the
// path, which stays a sound database.
TEST(ServeLogWriterFaults, ADeletedOrReplacedDatabaseGetsTheRowsAfterIt) {
  for (const bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "deleted");
    log::Capture capture;
    test::TempDir dir;
    async::Runtime runtime{4};
    const fs::path db = dir / "logs.db";
    LogWriter writer(log::LogStore::open(db, dir / "logs").value(), db, runtime.blocking());
    auto first = runtime.block_on(writer.write(one(evaluation("a", "old"))));
    ASSERT_TRUE(first && first->front());

    if (replaced) {
      const fs::path other = dir / "other.db";
      (void)log::LogStore::open(other, dir / "logs").value();
      fs::rename(other, db);
    } else {
      fs::remove(db);  // its -wal and -shm files stay, as with "rm logs.db"
    }
    for (const std::string id : {"new1", "new2"}) {
      auto written = runtime.block_on(writer.write(one(evaluation("a", id))));
      ASSERT_TRUE(written && written->front()) << id;
    }
    EXPECT_EQ(runtime.block_on(writer.finish(30s)), 0u);

    auto warned = capture.find(log::Level::Warn, "log database was deleted or replaced, opening it again at its path");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(field(warned[0], "path"), db.string());
    EXPECT_EQ(evaluation_rows(db), expected_rows({"new1", "new2"}));
    EXPECT_EQ(rows(db, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
}

// A logs.db deleted while its directory is read-only cannot be made
// again: the rows stay queued (and a sync's stage files cannot be
// written either) until the directory is writable again; then every row
// is in the new file at the path.
TEST(ServeLogWriterFaults, AReadOnlyDirectoryKeepsTheRowsUntilItIsWritableAgain) {
  log::Capture capture;
  test::TempDir dir;
  async::Runtime runtime{4};
  const fs::path state = dir / "state";
  fs::create_directories(state);
  const fs::path db = state / "logs.db";
  LogWriter writer(log::LogStore::open(db, state / "logs").value(), db, runtime.blocking(), LogWriter::Limits{100ms});
  fs::remove(db);
  ReadOnlyDir read_only(state);
  if (!read_only.ok()) GTEST_SKIP() << "cannot make a directory read-only here";

  expect_queued(runtime, writer, evaluation("a", "e1"));
  expect_queued(runtime, writer, sync_of("a", "x1"));
  expect_queued(runtime, writer, evaluation("a", "e2"));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(fs::exists(db));
  EXPECT_EQ(capture.find(log::Level::Warn, "log database cannot be written, rows stay queued").size(), 1u);

  read_only.writable();
  EXPECT_EQ(runtime.block_on(writer.finish(30s)), 0u);
  EXPECT_EQ(evaluation_rows(db), expected_rows({"e1", "e2"}));
  const auto stage = rows(db, "SELECT execution_id, stdout_path FROM sync_logs");
  ASSERT_EQ(stage.size(), 1u);
  EXPECT_EQ(test::read_file(stage[0].substr(3)), "out of x1");
  EXPECT_EQ(capture.find(log::Level::Info, "log database writable again, queued rows written").size(), 1u);
}

// A stage output file that cannot be written keeps its row, without that
// file's path, with one WARN naming the file; the other file keeps its.
TEST(ServeLogWriterFaults, AStageFileThatCannotBeWrittenKeepsItsRow) {
  struct Case {
    const char* name;
    bool block_logs_dir;  // "logs" is a plain file: no file can be made
    bool block_stderr;    // the stderr file's path is a directory
    const char* expected;
  };
  const fs::path run_dir = fs::path("a") / "2026" / "01" / "02";
  const std::string base = "2026-01-02T03-04-05Z_run";
  for (const Case& c : {Case{"no logs directory", true, false, "x1|NULL|NULL"},
                        Case{"stderr blocked", false, true, "x1|stdout|NULL"}}) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    test::TempDir dir;
    async::Runtime runtime{2};
    const fs::path db = dir / "logs.db";
    const fs::path logs = dir / "logs";
    if (c.block_logs_dir) test::write_file(logs, "not a directory");
    if (c.block_stderr) fs::create_directories(logs / run_dir / (base + ".stderr"));
    LogWriter writer(log::LogStore::open(db, logs).value(), db, runtime.blocking());
    auto written = runtime.block_on(writer.write(one(sync_of("a", "x1"))));
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->front().has_value()) << written->front().error().display();
    EXPECT_EQ(runtime.block_on(writer.finish(30s)), 0u);

    const auto stage = rows(db, "SELECT execution_id, stdout_path, stderr_path FROM sync_logs");
    ASSERT_EQ(stage.size(), 1u);
    const std::string stdout_path = (logs / run_dir / (base + ".stdout")).string();
    std::string expected = c.expected;
    if (c.block_stderr) expected = "x1|" + stdout_path + "|NULL";
    EXPECT_EQ(stage[0], expected);
    auto lost = capture.find(log::Level::Warn, "stage output file not written, its row kept without it");
    ASSERT_EQ(lost.size(), c.block_logs_dir ? 2u : 1u);
    EXPECT_EQ(field(lost.back(), "path"), (logs / run_dir / (base + ".stderr")).string());
    EXPECT_EQ(field(lost.back(), "asset"), "a");
  }
}

// A sync of its own asset `execution_id` with one stage per (stage,
// stdout bytes, stderr bytes), each started a second after the last.
struct StageOutput {
  sync::Stage stage;
  std::size_t out;
  std::size_t err;
};
LogWriter::Entry verbose_sync(const std::string& execution_id, const std::vector<StageOutput>& stages) {
  sync::SyncExecutionResult r{execution_id, "a" + execution_id, {}, false};
  int second = 0;
  for (const auto& s : stages) {
    const std::string started = "2026-01-02T03:04:0" + std::to_string(second++) + "Z";
    r.stages.push_back(sync::StageResult{s.stage, 0, std::string(s.out, 'o'), std::string(s.err, 'e'), started, started,
                                         {"true"}});
  }
  return r;
}

// While the database is full, the stage output the queue holds stays
// within its byte bound: a stage that does not fit is queued in its place
// without its text, and its row is written without output files once
// space returns; the others keep theirs. Every row is written once, in
// order; one WARN when the bound is met, one INFO when the queue is back
// under it, after which output is kept again.
TEST(ServeLogWriterFaults, QueuedStageOutputStaysWithinItsByteBound) {
  log::Capture capture;
  test::TempDir dir;
  async::Runtime runtime{4};
  const fs::path db = dir / "logs.db";
  const fs::path logs = dir / "logs";
  std::atomic<bool> full{true};
  auto open = [db, logs, &full]() -> Expected<log::LogStore, log::LogError> {
    auto store = log::LogStore::open(db, logs);
    if (store && full) (void)store->database().execute_batch("PRAGMA max_page_count=1");
    return store;
  };
  LogWriter::Limits limits{100ms};
  limits.max_queued_output = 1000;
  LogWriter writer(open().value(), db, runtime.blocking(), limits, open);

  using sync::Stage;
  // An evaluation too large for the full database holds up the batches.
  expect_queued(runtime, writer, evaluation("a", "e0", 2, 20000));
  expect_queued(runtime, writer, verbose_sync("x0", {{Stage::Run, 300, 100}}));                     // 400 held
  expect_queued(runtime, writer, verbose_sync("x1", {{Stage::Run, 0, 400}}));                       // 800
  expect_queued(runtime, writer, verbose_sync("x2", {{Stage::Pre, 100, 0}, {Stage::Run, 300, 100}}));  // 900, run let go
  expect_queued(runtime, writer, verbose_sync("x3", {{Stage::Run, 400, 0}}));                       // let go
  expect_queued(runtime, writer, verbose_sync("x4", {{Stage::Run, 50, 50}}));                       // 1000: fits
  auto warned = capture.find(log::Level::Warn, "log queue holds too much stage output, new stage rows are written without it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(field(warned[0], "asset"), "ax2");
  EXPECT_EQ(field(warned[0], "stage"), "run");
  EXPECT_EQ(field(warned[0], "max_bytes"), "1000");
  std::this_thread::sleep_for(300ms);  // a few attempts fail meanwhile
  EXPECT_TRUE(evaluation_rows(db).empty());

  full = false;
  const std::string under = "log queue output back under its bound, stage output kept again";
  for (int i = 0; i < 3000 && capture.find(log::Level::Info, under).empty(); ++i) std::this_thread::sleep_for(10ms);
  auto back = capture.find(log::Level::Info, under);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(field(back[0], "count"), "2");
  // The bytes were given back: a stage as large as the bound fits again.
  expect_queued(runtime, writer, verbose_sync("x5", {{Stage::Run, 600, 400}}));
  EXPECT_EQ(runtime.block_on(writer.finish(30s)), 0u);
  EXPECT_EQ(capture.find(log::Level::Warn, "log queue holds too much stage output, new stage rows are written without it")
                .size(),
            1u);

  EXPECT_EQ(evaluation_rows(db), expected_rows({"e0"}));
  // Each stage row once, in order; the output files' sizes (or none).
  std::vector<std::string> stages;
  std::size_t kept_bytes = 0;
  for (const auto& row : rows(db, "SELECT execution_id, stage, stdout_path, stderr_path FROM sync_logs ORDER BY rowid")) {
    const auto bar1 = row.find('|'), bar2 = row.find('|', bar1 + 1), bar3 = row.find('|', bar2 + 1);
    const std::string out = row.substr(bar2 + 1, bar3 - bar2 - 1), err = row.substr(bar3 + 1);
    std::string shown = row.substr(0, bar2);
    for (const auto& path : {out, err}) {
      if (path == "NULL") {
        shown += "|none";
        continue;
      }
      const std::string text = test::read_file(path);
      shown += "|" + std::to_string(text.size());
      if (row.substr(0, 2) != "x5") kept_bytes += text.size();
    }
    stages.push_back(shown);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"x0|run|300|100", "x1|run|0|400", "x2|pre|100|0", "x2|run|none|none",
                                              "x3|run|none|none", "x4|run|50|50", "x5|run|600|400"}));
  EXPECT_LE(kept_bytes, limits.max_queued_output);
  // No file of a stage written without its output.
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(logs)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 10u);
  EXPECT_TRUE(capture.find(log::Level::Warn, "failed to log row").empty());
}

}  // namespace serve_log_writer_faults_test
