// Tables, watermark files, the interval gate and its marker, the table
// lock and the private working directory.
#include <gtest/gtest.h>

#include <spawn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/export/table.hpp"
#include "runtime/export/watermark.hpp"
#include "runtime/export/work_dir.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/trace/event.hpp"
#include "support/env.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace export_watermark_test {

using namespace tarv::exporting;
using tarv::test::read_file;
using tarv::test::TempDir;
using tarv::test::write_file;
namespace fs = std::filesystem;

TEST(ExportTable, FromNameTakesOnlyExactNames) {
  for (ExportTable t : kAllTables) EXPECT_EQ(*table_from_name(table_name(t)), t);
  for (std::string bad : {"SYNC_LOGS", " sync_logs", "sync_logs ", "", "logs"}) {
    auto r = table_from_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().display(), "unknown table: " + bad);
  }
}

TEST(ExportWatermark, ReadWriteAndBadContent) {
  TempDir dir;
  const fs::path w = dir / "state" / "watermarks";
  EXPECT_EQ(*read_watermark(w, ExportTable::SyncLogs), 0);

  ASSERT_TRUE(write_watermark(w, ExportTable::SyncLogs, 13));
  EXPECT_EQ(read_file(w / "sync_logs.json"), R"({"last_rowid":13})");
  EXPECT_EQ(*read_watermark(w, ExportTable::SyncLogs), 13);
  // Replaced whole, no temporary file left beside it.
  ASSERT_TRUE(write_watermark(w, ExportTable::SyncLogs, 7));
  EXPECT_EQ(read_file(w / "sync_logs.json"), R"({"last_rowid":7})");
  EXPECT_EQ(std::distance(fs::directory_iterator(w), fs::directory_iterator()), 1);

  struct Case {
    std::string content;
    std::optional<std::int64_t> value;  // none: a JSON error
  };
  for (const Case& c : std::vector<Case>{{R"({"other":1,"last_rowid":42})", 42},
                                         {"[5]", 5},
                                         {" {\"last_rowid\":9}\n", 9},
                                         {R"({"last_rowid":"42"})", std::nullopt},
                                         {"", std::nullopt},
                                         {R"({"last_rowid":1,"last_rowid":2})", std::nullopt},
                                         {R"({})", std::nullopt},
                                         {R"({"last_rowid":1} x)", std::nullopt}}) {
    write_file(w / "evaluate_logs.json", c.content);
    auto r = read_watermark(w, ExportTable::EvaluateLogs);
    if (c.value) {
      ASSERT_TRUE(r) << c.content << ": " << r.error().display();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r) << c.content;
      EXPECT_EQ(r.error().code, ExportError::Code::Json) << r.error().display();
      const std::string named = "JSON error: " + (w / "evaluate_logs.json").string() + ": ";
      EXPECT_EQ(r.error().display().rfind(named, 0), 0u) << r.error().display();
    }
  }
  // A directory in the file's place is an I/O error naming it.
  fs::create_directories(w / "sync_evaluations.json");
  auto r = read_watermark(w, ExportTable::SyncEvaluations);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ExportError::Code::Io);
  EXPECT_EQ(r.error().display(), "I/O error: " + (w / "sync_evaluations.json").string() + ": Is a directory (os error 21)");
}

// Which log database a watermark counts for: the last-row file beside it
// names the key of the row at its row id.
TEST(ExportWatermark, CountsOnlyForTheDatabaseWhoseRowItNames) {
  TempDir dir;
  auto store = tarv::test::open_log_store(dir);
  auto& db = store.database();
  ASSERT_TRUE(db.execute_batch("INSERT INTO sync_evaluations VALUES ('x1','e1'), ('x2','e2'), ('x3','e3')"));
  const fs::path w = dir / "watermarks";
  const fs::path last = w / "sync_evaluations.last_row";
  const auto table = ExportTable::SyncEvaluations;

  ASSERT_TRUE(write_watermark_for(db, w, table, 2));
  EXPECT_EQ(read_file(w / "sync_evaluations.json"), R"({"last_rowid":2})");
  EXPECT_EQ(read_file(last), R"({"last_rowid":2,"key":["x2","e2"]})");
  EXPECT_EQ(std::distance(fs::directory_iterator(w), fs::directory_iterator()), 2);

  struct Case {
    std::string name;
    std::optional<std::string> last_row;  // none: no file
    std::int64_t counts;
  };
  const Case cases[] = {
      {"its own row", R"({"last_rowid":2,"key":["x2","e2"]})", 2},
      {"no last-row file (an earlier version)", std::nullopt, 2},
      // A write stopped between the two files: the row the last-row file
      // names still tells the database.
      {"a last-row file ahead, of this database", R"({"last_rowid":3,"key":["x3","e3"]})", 2},
      {"a last-row file ahead, of another database", R"({"last_rowid":3,"key":["y","z"]})", 0},
      {"a last-row file ahead, of a row this database lacks", R"({"last_rowid":9,"key":["x9","e9"]})", 0},
      {"another row at its row id", R"({"last_rowid":2,"key":["x9","e9"]})", 0},
      {"a key of other values", R"({"last_rowid":2,"key":["x2",null]})", 0},
  };
  for (const auto& c : cases) {
    fs::remove(last);
    if (c.last_row) write_file(last, *c.last_row);
    auto checked = read_watermark_for(db, w, table);
    ASSERT_TRUE(checked) << c.name << ": " << checked.error().display();
    EXPECT_EQ(checked->stored, 2) << c.name;
    EXPECT_EQ(checked->last_rowid, c.counts) << c.name;
    EXPECT_EQ(checked->other_database(), c.counts != 2) << c.name;
  }

  // No row at its row id: another database.
  write_file(last, R"({"last_rowid":2,"key":["x2","e2"]})");
  ASSERT_TRUE(db.execute_batch("DELETE FROM sync_evaluations WHERE rowid = 2"));
  EXPECT_EQ(read_watermark_for(db, w, table)->last_rowid, 0);

  // A last-row file that is no such record fails as a watermark does.
  write_file(last, R"({"last_rowid":2})");
  auto bad = read_watermark_for(db, w, table);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display().rfind("JSON error: " + last.string() + ": missing field `key`", 0), 0u)
      << bad.error().display();

  // No watermark: nothing to check.
  fs::remove(w / "sync_evaluations.json");
  EXPECT_EQ(read_watermark_for(db, w, table)->last_rowid, 0);
}

TEST(ExportGate, MarkerAgesAgainstTheInterval) {
  TempDir dir;
  const fs::path w = dir / "watermarks";
  const auto interval = *tarv::duration::Duration::parse("30m");
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(1'700'000'000));
  EXPECT_TRUE(should_export(w, interval));  // no marker

  struct Case {
    std::string marker;
    bool due;
  };
  const double now = 1'700'000'000;
  for (const Case& c : std::vector<Case>{{marker_text(now - 1800), true},
                                         {marker_text(now - 1799.5), false},
                                         {marker_text(now + 100), false},
                                         {marker_text(now - 1800) + "\n", true},
                                         {"not a number", true},
                                         {"", true},
                                         {"inf", false},
                                         {"NaN", false},
                                         {"-1e3", true},
                                         {"+1699998200", true}}) {
    write_file(w / "_last_export_time", c.marker);
    EXPECT_EQ(should_export(w, interval), c.due) << "'" << c.marker << "'";
  }
  // A marker in the future becomes due once now reaches it plus the interval.
  write_file(w / "_last_export_time", marker_text(now + 100));
  clock.set_epoch_seconds(1'700'000'000 + 100 + 1800);
  EXPECT_TRUE(should_export(w, interval));
}

TEST(ExportGate, MarkExportedWritesNowInPlainNotation) {
  TempDir dir;
  const fs::path w = dir / "a" / "watermarks";
  tarv::platform::time::FakeClock clock(tarv::platform::time::from_epoch_seconds(1'700'000'000));
  ASSERT_TRUE(mark_exported(w));
  EXPECT_EQ(read_file(w / "_last_export_time"), "1700000000");
  EXPECT_FALSE(should_export(w, *tarv::duration::Duration::parse("1s")));
  EXPECT_TRUE(should_export(w, *tarv::duration::Duration::parse("0")));
  clock.advance(std::chrono::milliseconds(1500));
  ASSERT_TRUE(mark_exported(w));
  EXPECT_EQ(read_file(w / "_last_export_time"), "1700000001.5");
  EXPECT_EQ(marker_text(0.1), "0.1");
  EXPECT_EQ(marker_text(1e21), "1000000000000000000000");
}

TEST(ExportLock, ASecondLockOfTheTableWaitsUntilTheFirstGoes) {
  TempDir dir;
  const fs::path w = dir / "watermarks";
  auto first = TableLock::acquire(w, ExportTable::SyncLogs);
  ASSERT_TRUE(first) << first.error().display();
  auto second = TableLock::try_acquire(w, ExportTable::SyncLogs);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->has_value());
  // Another table is not held up.
  auto other = TableLock::try_acquire(w, ExportTable::EvaluateLogs);
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->has_value());
  { auto gone = std::move(*first); }
  auto third = TableLock::try_acquire(w, ExportTable::SyncLogs);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->has_value());
}

TEST(ExportWorkDir, PrivateDirectoryAndFilesRemovedAtTheEnd) {
  TempDir tmp;
  tarv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
  fs::path path;
  {
    auto work = WorkDir::create();
    ASSERT_TRUE(work) << work.error().display();
    path = work->path();
    EXPECT_EQ(path.parent_path(), tmp.path());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted at the file's name is replaced, never followed.
    write_file(tmp / "victim", "keep");
    fs::create_symlink(tmp / "victim", work->jsonl_path(ExportTable::SyncLogs));
    auto file = work->create_jsonl(ExportTable::SyncLogs);
    ASSERT_TRUE(file) << file.error().display();
    std::fputs("{}\n", file->get());
    file->reset();
    EXPECT_EQ(read_file(tmp / "victim"), "keep");
    EXPECT_EQ(read_file(work->jsonl_path(ExportTable::SyncLogs)), "{}\n");
    ASSERT_EQ(::lstat(work->jsonl_path(ExportTable::SyncLogs).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(ExportWorkDir, TheTemporaryDirectoryIsTmpdirMadeWhenMissingOrElseTheSystemOne) {
  TempDir tmp;
  write_file(tmp / "a-file", "");
  struct Case {
    std::optional<std::string> tmpdir;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, "/tmp"},
      {"", "/tmp"},
      {tmp.path().string(), tmp.path()},
      {(tmp / "missing" / "deeper").string(), tmp / "missing" / "deeper"},
      {(tmp / "a-file").string(), "/tmp"},
      {(tmp / "a-file" / "below").string(), "/tmp"},
  };
  for (const auto& c : cases) {
    tarv::test::ScopedEnv env("TMPDIR", c.tmpdir);
    auto dir = export_temp_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, c.expected) << c.tmpdir.value_or("(unset)");
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "missing").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "missing" / "deeper").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The pid of a process that has ended: it names no process any more.
pid_t ended_pid() {
  pid_t pid = 0;
  char arg0[] = "true";
  char* argv[] = {arg0, nullptr};
  char* envp[] = {nullptr};
  if (::posix_spawnp(&pid, "true", nullptr, nullptr, argv, envp) != 0) throw std::runtime_error("spawn");
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) throw std::runtime_error("waitpid");
  return pid;
}

TEST(ExportWorkDir, DirectoriesLeftByExportsWhoseProcessDiedAreRemoved) {
  TempDir tmp;
  tarv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
  const pid_t dead = ended_pid();
  const std::string gone = "tarv-export-" + std::to_string(dead) + "-a1B2c3";
  const std::string mine = "tarv-export-" + std::to_string(::getpid()) + "-a1B2c3";
  const std::string alive = "tarv-export-" + std::to_string(::getppid()) + "-a1B2c3";
  for (const std::string& name : {gone, mine, alive}) {
    fs::create_directory(tmp / name);
    write_file(tmp / name / "evaluate_logs.jsonl", "{}\n");
  }
  // Names of another shape are not the export's, whatever they hold.
  for (const std::string& name : {"tarv-export-" + std::to_string(dead) + "-abc", std::string("tarv-export-x-a1B2c3"),
                                  "other-" + std::to_string(dead) + "-a1B2c3"}) {
    fs::create_directory(tmp / name);
  }
  write_file(tmp / ("tarv-export-" + std::to_string(dead) + "-fileXX"), "not a directory");

  remove_abandoned_work_dirs(tmp.path());
  EXPECT_FALSE(fs::exists(tmp / gone));
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(tmp.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{mine, alive, "tarv-export-" + std::to_string(dead) + "-abc",
                                         "tarv-export-x-a1B2c3", "other-" + std::to_string(dead) + "-a1B2c3",
                                         "tarv-export-" + std::to_string(dead) + "-fileXX"}));
}

// Another local user must not be able to rename the work directory away
// and plant files in its place: TMPDIR is used only when that cannot
// happen. Run as root (CI), the directory of "another user" is handed to
// nobody; otherwise a directory of root stands for it.
TEST(ExportWorkDir, TmpdirIsUsedOnlyWhenNoOtherUserCanReplaceItsEntries) {
  TempDir tmp;
  const bool root = ::geteuid() == 0;
  auto make = [&](const std::string& name, mode_t mode, bool other_user) {
    fs::path dir = tmp / name;
    fs::create_directory(dir);
    if (other_user && root && ::chown(dir.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
    if (::chmod(dir.c_str(), mode) != 0) throw std::runtime_error("chmod");
    return dir;
  };
  struct Case {
    fs::path dir;
    std::string reason;  // "" when TMPDIR is used
  };
  const Case cases[] = {
      {make("mine", 0700, false), ""},
      {make("mine-sticky", 01777, false), ""},
      {make("mine-open", 0777, false), "writable by other users"},
      {make("mine-group", 0770, false), "writable by other users"},
      {root ? make("theirs", 0777, true) : fs::path("/usr"), "owned by another user"},
      {root ? make("theirs-sticky", 01777, true) : fs::path("/usr"), "owned by another user"},
  };
  for (const auto& c : cases) {
    tarv::test::ScopedEnv env("TMPDIR", c.dir.string());
    tarv::log::Capture capture;
    auto work = WorkDir::create();
    ASSERT_TRUE(work) << work.error().display();
    auto warnings = capture.find(tarv::log::Level::Warn, "export: TMPDIR is not safe for the export's files, using the system's");
    if (c.reason.empty()) {
      EXPECT_EQ(work->path().parent_path(), c.dir);
      EXPECT_TRUE(warnings.empty()) << c.dir;
    } else {
      EXPECT_EQ(work->path().parent_path(), fs::path("/tmp")) << c.dir;
      ASSERT_EQ(warnings.size(), 1u) << c.dir;
      EXPECT_EQ(warnings[0].fields[0].value, c.dir.string());
      EXPECT_EQ(warnings[0].fields[1].value, c.reason);
    }
  }
}

// A directory above TMPDIR that another user may rename (one of theirs,
// or one others may write to without the sticky bit) lets them move
// TMPDIR away with the export's files: judged as an ssh client judges the
// path of a key, with links resolved, and the offending parent named.
TEST(ExportWorkDir, EveryDirectoryAboveTmpdirIsJudgedToo) {
  TempDir tmp;
  const bool root = ::geteuid() == 0;
  // `chain` made below the test directory, each with its mode; TMPDIR is
  // a private directory "t" at its end.
  auto make = [&](const fs::path& chain, std::vector<mode_t> modes, bool first_of_another_user = false) {
    fs::path dir = tmp.path();
    std::size_t i = 0;
    for (const auto& part : chain) {
      dir /= part;
      fs::create_directory(dir);
      if (i == 0 && first_of_another_user && ::chown(dir.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown");
      if (::chmod(dir.c_str(), modes.at(i++)) != 0) throw std::runtime_error("chmod");
    }
    fs::create_directory(dir / "t");
    if (::chmod((dir / "t").c_str(), 0700) != 0) throw std::runtime_error("chmod");
    return dir / "t";
  };
  struct Case {
    std::string label;
    fs::path tmpdir;
    std::string reason;  // "" when TMPDIR is used
  };
  std::vector<Case> cases = {
      {"private parents", make("a/b", {0755, 0700}), ""},
      {"a sticky parent open to all", make("sticky", {01777}), ""},
      {"a parent open to all", make("open", {0777}), "parent " + (tmp / "open").string() + " writable by other users"},
      {"a parent open to its group", make("group", {0770}),
       "parent " + (tmp / "group").string() + " writable by other users"},
      {"a grandparent open to all", make("far/near", {0777, 0755}),
       "parent " + (tmp / "far").string() + " writable by other users"},
  };
  // Through a link in a private directory, to a directory below an open one.
  fs::create_directory_symlink(tmp / "open" / "t", tmp / "link");
  cases.push_back({"a link to below an open parent", tmp / "link",
                   "parent " + (tmp / "open").string() + " writable by other users"});
  if (root) {
    cases.push_back({"a parent of another user", make("theirs", {0755}, true),
                     "parent " + (tmp / "theirs").string() + " owned by another user"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    tarv::test::ScopedEnv env("TMPDIR", c.tmpdir.string());
    tarv::log::Capture capture;
    auto dir = export_temp_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    auto warnings = capture.find(tarv::log::Level::Warn, "export: TMPDIR is not safe for the export's files, using the system's");
    if (c.reason.empty()) {
      EXPECT_EQ(*dir, c.tmpdir);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(*dir, fs::path("/tmp"));
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].fields[0].value, c.tmpdir.string());
      EXPECT_EQ(warnings[0].fields[1].value, c.reason);
    }
  }
}

// A live export is judged by the lock on its directory, not by its pid:
// one in another pid namespace (its pid names no process here) is kept
// while it holds the lock, and removed once the lock is gone.
TEST(ExportWorkDir, ALockedDirectoryIsKeptWhateverItsPid) {
  TempDir tmp;
  const pid_t unseen = ended_pid();
  const fs::path dir = tmp / ("tarv-export-" + std::to_string(unseen) + "-q1W2e3");
  fs::create_directory(dir);
  write_file(dir / "evaluate_logs.jsonl", "{}\n");
  // The other export, as another process would hold it: its own open
  // file description of the directory, locked.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  remove_abandoned_work_dirs(tmp.path());
  EXPECT_EQ(read_file(dir / "evaluate_logs.jsonl"), "{}\n");
  ::close(fd);
  remove_abandoned_work_dirs(tmp.path());
  EXPECT_FALSE(fs::exists(dir));

  // A work directory of this process is locked from the moment it has its name.
  tarv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto work = WorkDir::create();
  ASSERT_TRUE(work) << work.error().display();
  int other = ::open(work->path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  ::close(other);
}

TEST(ExportWorkDir, TheDirectoryNamesItsProcess) {
  TempDir tmp;
  tarv::test::ScopedEnv env("TMPDIR", tmp.path().c_str());
  auto work = WorkDir::create();
  ASSERT_TRUE(work) << work.error().display();
  const std::string name = work->path().filename();
  EXPECT_TRUE(name.starts_with("tarv-export-" + std::to_string(::getpid()) + "-")) << name;
  EXPECT_EQ(name.size(), std::string("tarv-export-" + std::to_string(::getpid()) + "-XXXXXX").size());
}

}  // namespace export_watermark_test
