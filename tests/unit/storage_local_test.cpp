#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async/stop_check.hpp"
#include "runtime/trace/event.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/storage/local_cache.hpp"
#include "runtime/storage/local_condition_cache.hpp"
#include "runtime/storage/local_files.hpp"
#include "runtime/storage/local_readiness_store.hpp"
#include "runtime/storage/local_suspended_store.hpp"
#include "runtime/storage/local_sync_lock.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/util/utf8.hpp"
#include "support/files.hpp"

// The storage code flushes a file system through syncfs(2). This
// definition stands in for the C library's in this test program: it makes
// the flush, unless a test holds flushes up, as a disk slow to write its
// dirty pages back does.
namespace {
struct HeldFlushes {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
};
HeldFlushes& held_flushes() {
  static HeldFlushes flushes;
  return flushes;
}
}  // namespace

extern "C" int syncfs(int fd) noexcept {
  HeldFlushes& flushes = held_flushes();
  {
    std::unique_lock lock(flushes.mu);
    flushes.cv.wait(lock, [&] { return !flushes.held; });
  }
  return static_cast<int>(::syscall(SYS_syncfs, fd));
}

namespace storage_local_test {

namespace st = tarv::storage;
namespace ev = tarv::evaluate;
namespace t = tarv::platform::time;
namespace fs = std::filesystem;
using tarv::test::read_file;
using tarv::test::TempDir;
using tarv::test::write_file;
using Code = st::StorageError::Code;
using ::testing::HasSubstr;

namespace {

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

mode_t file_mode(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

mode_t current_umask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// ---- sync locks ----

TEST(LocalSyncLock, AcquireWritesThePrettyRecordAndRefusesASecondTaker) {
  TempDir tmp;
  t::FakeClock clock(t::from_epoch_seconds(1700000000));
  st::LocalSyncLock lock(tmp / "state" / "locks");
  auto first = lock.acquire("orders", 60, "e1");
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(*first);
  const auto file = tmp / "state" / "locks" / "orders.lock";
  EXPECT_EQ(read_file(file), "{\n  \"execution_id\": \"e1\",\n  \"acquired_at_epoch_secs\": 1700000000,\n  \"ttl_secs\": 60\n}");
  EXPECT_EQ(file_mode(file), 0666 & ~current_umask());
  EXPECT_FALSE(*lock.acquire("orders", 60, "e1"));
  EXPECT_FALSE(*lock.acquire("orders", 60, "e2"));
  EXPECT_TRUE(*lock.acquire("customers", 60, "e2"));
  // No temporary files stay behind.
  EXPECT_EQ(names_in(tmp / "state" / "locks"), (std::set<std::string>{"orders.lock", "customers.lock"}));
}

TEST(LocalSyncLock, ExpiresAtTheExactSecondAndIsTakenOver) {
  TempDir tmp;
  t::FakeClock clock(t::from_epoch_seconds(100));
  st::LocalSyncLock lock(tmp.path());
  ASSERT_TRUE(*lock.acquire("a", 10, "e1"));
  clock.set_epoch_seconds(110);
  clock.advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(*lock.acquire("a", 10, "e2"));
  clock.set_epoch_seconds(111);
  EXPECT_TRUE(*lock.acquire("a", 5, "e2"));
  auto record = st::read_lock_info(read_file(tmp / "a.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(*record, (st::LockInfo{"e2", 111, 5}));
}

TEST(LocalSyncLock, ClockBeforeTheEpochWritesZero) {
  TempDir tmp;
  t::FakeClock clock(t::from_epoch_seconds(-10));
  st::LocalSyncLock lock(tmp.path());
  ASSERT_TRUE(*lock.acquire("a", 7, "e"));
  EXPECT_EQ(*st::read_lock_info(read_file(tmp / "a.lock")), (st::LockInfo{"e", 0, 7}));
}

TEST(LocalSyncLock, FilesThatHoldNoLockRecordAreReplaced) {
  TempDir tmp;
  st::LocalSyncLock lock(tmp.path());
  // Text that is no lock record, and bytes that are not even text: a lock
  // that cannot be read would otherwise block its asset for ever.
  for (std::string content : {"", "not json", R"({"execution_id":"x"})", "\xff\xfe", "{\"execution_id\":\"\xc3\"}"}) {
    write_file(tmp / "a.lock", content);
    EXPECT_TRUE(*lock.acquire("a", 60, "e")) << content;
    EXPECT_EQ(st::read_lock_info(read_file(tmp / "a.lock"))->execution_id, "e");
    EXPECT_FALSE(*lock.acquire("a", 60, "f")) << content;  // and now it is held
    fs::remove(tmp / "a.lock");
  }
  // It holds no lock record, so a release clears it too.
  write_file(tmp / "b.lock", "\xff\xfe");
  ASSERT_TRUE(lock.release("b", "e"));
  EXPECT_FALSE(fs::exists(tmp / "b.lock"));
}

// Runs `job` on a thread of its own whose file accesses are checked as
// the user nobody when this process runs as root (setfsuid changes the
// calling thread only, and its capabilities to pass file permissions go
// with it); as any other user it runs as that user.
template <class Job>
auto as_nobody(Job job) {
  std::optional<decltype(job())> out;
  std::thread([&] {
    if (::geteuid() == 0) {
      ::syscall(SYS_setfsgid, 65534);
      ::syscall(SYS_setfsuid, 65534);
    }
    out.emplace(job());
  }).join();
  return std::move(*out);
}

tarv::storage::Result<bool> acquire_as_nobody(const st::LocalSyncLock& lock, const std::string& name,
                                              const std::string& id) {
  return as_nobody([&] {
    st::LocalSyncLock copy = lock;
    return copy.acquire(name, 60, id);
  });
}

// A lock file that cannot be read may be another server's valid lock:
// taking it over would run the sync twice. It counts as held, with one
// warning naming the file for as long as the same failure lasts.
TEST(LocalSyncLock, LocksThatCannotBeReadCountAsHeld) {
  // Each case's file is made here and read as nobody: only its own fault
  // may keep nobody out.
  const tarv::test::ScopedUmask umask(022);
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path dir = tmp / "locks";
  st::LocalSyncLock lock(dir);
  ASSERT_TRUE(*lock.acquire("other", 60, "e"));  // makes the directory
  fs::permissions(dir, fs::perms::all);          // anyone may take a lock over
  const fs::path file = dir / "a.lock";
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a valid lock without read access",
       [&] {
         ASSERT_TRUE(*lock.acquire("a", 60, "holder"));
         fs::permissions(file, fs::perms::none);
       },
       "Permission denied (os error 13)"},
      {"a directory", [&] { fs::create_directories(file); }, "Is a directory (os error 21)"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0666), 0); }, file.string() + " is not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, file.string() + " is not a regular file"},
      {"a file larger than any lock", [&] { write_file(file, std::string(100 << 10, 'x')); },
       file.string() + " is larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    tarv::log::Capture capture;
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto r = acquire_as_nobody(lock, "a", "taker");
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_FALSE(*r);
    }
    EXPECT_TRUE(fs::exists(file));
    auto warnings = capture.find(tarv::log::Level::Warn, "lock file cannot be read; the lock counts as held");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].fields.at(0).name, "file");
    EXPECT_EQ(warnings[0].fields.at(0).value, file.string());
    EXPECT_EQ(warnings[0].fields.at(1).value, c.error);
    // Cleared by hand, the lock is free again; the next failure, even the
    // same one, is reported anew.
    fs::remove_all(file);
    EXPECT_TRUE(*lock.acquire("a", 60, "e"));
    ASSERT_TRUE(lock.release("a", "e"));
  }
}

TEST(LocalSyncLock, ReleaseRemovesOnlyTheCallersLock) {
  TempDir tmp;
  t::FakeClock clock(t::from_epoch_seconds(1000));
  st::LocalSyncLock lock(tmp / "locks");
  EXPECT_TRUE(lock.release("never", "e1"));  // missing directory and file
  ASSERT_TRUE(*lock.acquire("a", 10, "e1"));
  EXPECT_TRUE(lock.release("missing", "e1"));

  // e1 overran its time-to-live and e2 took the lock over: e1's release
  // must leave e2's lock in place.
  clock.set_epoch_seconds(1011);
  ASSERT_TRUE(*lock.acquire("a", 10, "e2"));
  {
    tarv::log::Capture capture;
    ASSERT_TRUE(lock.release("a", "e1"));
    EXPECT_EQ(capture.find(tarv::log::Level::Warn, "lock not released: it belongs to another execution").size(), 1u);
    // Of a lock e1 may never have stored, that is no warning.
    ASSERT_TRUE(lock.release_unconfirmed("a", "e1"));
    EXPECT_EQ(capture.find(tarv::log::Level::Warn, "lock not released: it belongs to another execution").size(), 1u);
    EXPECT_EQ(capture.find(tarv::log::Level::Info, "lock not released: it belongs to another execution").size(), 1u);
  }
  EXPECT_TRUE(fs::exists(tmp / "locks" / "a.lock"));
  EXPECT_FALSE(*lock.acquire("a", 10, "e3"));

  ASSERT_TRUE(lock.release("a", "e2"));
  EXPECT_FALSE(fs::exists(tmp / "locks" / "a.lock"));
  EXPECT_TRUE(*lock.acquire("a", 10, "e3"));
}

// Server A's lock expired and another owner took it over with a record A
// cannot read: A's release at the end of its sync must leave it, and say
// so once, naming the file.
TEST(LocalSyncLock, ReleaseLeavesALockItCannotRead) {
  TempDir tmp;
  fs::permissions(tmp.path(), fs::perms::all);
  const fs::path dir = tmp / "locks";
  st::LocalSyncLock lock(dir);
  ASSERT_TRUE(*lock.acquire("a", 60, "other-owner"));
  fs::permissions(dir, fs::perms::all);  // A may remove what it may release
  write_file(dir / ".lock-guard", "");
  fs::permissions(dir / ".lock-guard", fs::perms::all);
  const fs::path file = dir / "a.lock";
  // Another user's file to root; this user's own file to anyone else.
  fs::permissions(file, ::geteuid() == 0 ? fs::perms::owner_read | fs::perms::owner_write : fs::perms::none);

  tarv::log::Capture capture;
  auto released = as_nobody([&] {
    st::LocalSyncLock copy = lock;
    return copy.release("a", "server-a");
  });
  ASSERT_TRUE(released) << released.error().display();
  ASSERT_TRUE(fs::exists(file));
  fs::permissions(file, fs::perms::owner_read, fs::perm_options::add);
  EXPECT_EQ(st::read_lock_info(read_file(file))->execution_id, "other-owner");
  auto warnings = capture.find(tarv::log::Level::Warn, "lock file cannot be read; it is not released");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].fields.at(0).name, "file");
  EXPECT_EQ(warnings[0].fields.at(0).value, file.string());
  EXPECT_EQ(warnings[0].fields.at(1).value, "Permission denied (os error 13)");
}

TEST(LocalSyncLock, InvalidNamesAfterTheDirectoryIsMade) {
  TempDir tmp;
  st::LocalSyncLock lock(tmp / "locks");
  auto r = lock.acquire("a/b", 10, "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid filename: a/b");
  EXPECT_TRUE(fs::is_directory(tmp / "locks"));
  EXPECT_EQ(lock.release("..", "e").error().code, Code::InvalidFilename);
}

TEST(LocalSyncLock, DirectoryThatCannotBeMadeIsIo) {
  TempDir tmp;
  write_file(tmp / "file", "x");
  st::LocalSyncLock lock(tmp / "file" / "locks");
  auto r = lock.acquire("a", 10, "e");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
}

// ---- readiness ----

TEST(LocalReadinessStore, WritesBooleansAndReadsThemBack) {
  TempDir tmp;
  st::LocalReadinessStore store(tmp / "readiness");
  EXPECT_TRUE(store.read_all()->empty());
  ASSERT_TRUE(store.write_all({}));
  EXPECT_TRUE(fs::is_directory(tmp / "readiness"));
  ASSERT_TRUE(store.write_all({{"a", true}, {"b", false}}));
  EXPECT_EQ(read_file(tmp / "readiness" / "a.json"), "true");
  EXPECT_EQ(read_file(tmp / "readiness" / "b.json"), "false");
  ASSERT_TRUE(store.write_all({{"a", false}, {"c", true}}));
  EXPECT_EQ(*store.read_all(), (std::map<std::string, bool>{{"a", false}, {"b", false}, {"c", true}}));
  EXPECT_NE(store.debug_text().find("readiness"), std::string::npos);
}

TEST(LocalReadinessStore, SkipsWhatIsNoBoolean) {
  TempDir tmp;
  const auto dir = tmp / "r";
  write_file(dir / "yes.json", "yes");
  write_file(dir / "one.json", "1");
  write_file(dir / "quoted.json", "\"true\"");
  write_file(dir / "empty.json", "");
  write_file(dir / "spaced.json", " \n true \n");
  write_file(dir / ".json", "true");
  write_file(dir / "other.txt", "true");
  write_file(dir / "upper.JSON", "true");
  st::LocalReadinessStore store(dir);
  EXPECT_EQ(*store.read_all(), (std::map<std::string, bool>{{"spaced", true}}));
}

TEST(LocalReadinessStore, EntriesThatCannotBeReadAreSkippedWithoutAMessage) {
  TempDir tmp;
  const auto dir = tmp / "r";
  fs::create_directories(dir / "x.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0666), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  write_file(dir / "huge.json", "true");
  fs::resize_file(dir / "huge.json", std::uintmax_t{1} << 30);
  write_file(dir / "binary.json", "\xff\xfe");
  write_file(dir / "half.json", "tr\xc3");
  write_file(dir / "a.json", "true");
  write_file(dir / "b.json", "false");
  st::LocalReadinessStore store(dir);
  tarv::log::Capture capture(tarv::log::Level::Trace);
  auto r = store.read_all();
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (std::map<std::string, bool>{{"a", true}, {"b", false}}));
  EXPECT_TRUE(capture.events().empty());
}

TEST(LocalReadinessStore, ADirectoryThatCannotBeListedIsIo) {
  TempDir tmp;
  write_file(tmp / "r", "a file");
  st::LocalReadinessStore store(tmp / "r");
  auto r = store.read_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Io);
}

TEST(LocalReadinessStore, StopsAtTheFirstBadNameKeepingEarlierFiles) {
  TempDir tmp;
  st::LocalReadinessStore store(tmp.path());
  auto r = store.write_all({{"a", true}, {"b/c", true}, {"d", true}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid filename: b/c");
  EXPECT_TRUE(fs::exists(tmp / "a.json"));
  EXPECT_FALSE(fs::exists(tmp / "d.json"));
}

TEST(LocalReadinessStore, ManyWritersAtOnceAllLandAndLeaveNoTemporaryFile) {
  // As at the end of a serve run with one controller per asset: each
  // writes its own entry, all at the same time, sharing flushes.
  TempDir tmp;
  st::LocalReadinessStore store(tmp / "r");
  std::vector<std::thread> writers;
  std::atomic<int> failed{0};
  for (int t = 0; t < 16; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!store.write_all({{"w" + std::to_string(t) + "_" + std::to_string(i), i % 2 == 0}})) ++failed;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failed.load(), 0);
  auto all = store.read_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 16u * 20u);
  EXPECT_EQ(all->at("w3_4"), true);
  EXPECT_EQ(all->at("w15_19"), false);
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(tmp / "r")) {
    ++files;
    EXPECT_EQ(entry.path().extension(), ".json") << entry.path();
  }
  EXPECT_EQ(files, 16u * 20u);
}

// Flushes are held up (see syncfs above) until the value goes or
// release() is called.
class FlushHold {
 public:
  FlushHold() { set(true); }
  ~FlushHold() { release(); }
  FlushHold(const FlushHold&) = delete;
  FlushHold& operator=(const FlushHold&) = delete;
  void release() { set(false); }

 private:
  static void set(bool held) {
    HeldFlushes& flushes = held_flushes();
    {
      const std::lock_guard lock(flushes.mu);
      flushes.held = held;
    }
    flushes.cv.notify_all();
  }
};

std::size_t open_descriptors() {
  std::size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// This process's soft descriptor limit at `room` descriptors beyond those
// open now, until the value goes.
class DescriptorRoom {
 public:
  explicit DescriptorRoom(std::size_t room) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    rlimit low = before_;
    low.rlim_cur = open_descriptors() + room;
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  }
  ~DescriptorRoom() { ::setrlimit(RLIMIT_NOFILE, &before_); }
  DescriptorRoom(const DescriptorRoom&) = delete;
  DescriptorRoom& operator=(const DescriptorRoom&) = delete;

 private:
  rlimit before_{};
};

std::size_t temp_files_in(const fs::path& dir) {
  std::size_t n = 0;
  for (const auto& name : names_in(dir)) n += name.starts_with(".tarv-") && name.ends_with(".tmp") ? 1 : 0;
  return n;
}

// Waits (a bound for hangs only) until `done` says so.
bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Room for `spare` descriptors beyond the temporary files that the
// writes of the local stores may hold under the limit this room makes.
std::size_t room_beyond_writes(std::size_t spare) {
  const std::size_t open = open_descriptors();
  std::size_t room = st::local::kFewestHeldTempFiles + spare;
  while (room < st::local::held_temp_file_bound(open + room) + spare) ++room;
  return room;
}

std::size_t held_files_now() {
  rlimit now{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  return st::local::held_temp_file_bound(now.rlim_cur);
}

TEST(LocalReadinessStore, OneCallOfMoreRecordsThanFreeDescriptorsWritesThemAll) {
  // A component of hundreds of assets persists its readiness in one call.
  TempDir tmp;
  st::LocalReadinessStore store(tmp / "r");
  std::map<std::string, bool> all;
  for (int i = 0; i < 300; ++i) all["a" + std::to_string(i)] = i % 3 == 0;
  {
    const DescriptorRoom room(room_beyond_writes(16));
    auto written = store.write_all(all);
    ASSERT_TRUE(written) << written.error().display();
  }
  EXPECT_EQ(*store.read_all(), all);
  EXPECT_EQ(temp_files_in(tmp / "r"), 0u);
}

TEST(LocalReadinessStore, WritersPiledUpBehindASlowFlushStayWithinTheDescriptors) {
  // A thousand controllers persisting their readiness at the end of a
  // serve run on a busy disk: while one flush runs, every other writer
  // waits for the next one.
  constexpr int kWriters = 100;
  TempDir tmp;
  st::LocalReadinessStore store(tmp / "r");
  std::mutex mu;
  std::vector<std::string> errors;
  {
    const DescriptorRoom room(room_beyond_writes(8));
    FlushHold hold;
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        auto written = store.write_all({{"w" + std::to_string(i), true}});
        const std::lock_guard lock(mu);
        if (!written) errors.push_back(written.error().display());
      });
    }
    // A writer short of a descriptor fails at once; otherwise each one
    // has made its file or waits for room well within these seconds.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (std::chrono::steady_clock::now() < until) {
      {
        const std::lock_guard lock(mu);
        if (!errors.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hold.release();
    for (auto& w : writers) w.join();
  }
  EXPECT_TRUE(errors.empty()) << errors.size() << " failed, first: " << errors.front();
  EXPECT_EQ(store.read_all()->size(), static_cast<std::size_t>(kWriters));
  EXPECT_EQ(temp_files_in(tmp / "r"), 0u);
}

TEST(LocalReadinessStore, AWriterWaitingForRoomGivesUpAtItsThreadsStop) {
  TempDir tmp;
  st::LocalReadinessStore store(tmp / "r");
  const DescriptorRoom room(room_beyond_writes(8));
  const std::size_t held_files = held_files_now();
  FlushHold hold;
  // Writers holding all the room for temporary files behind a held flush.
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < held_files; ++i)
    writers.emplace_back([&, i] { EXPECT_TRUE(store.write_all({{"w" + std::to_string(i), true}})); });
  const bool filled = eventually([&] { return temp_files_in(tmp / "r") == held_files; });
  std::atomic<bool> done{false};
  std::optional<st::Result<void>> late;
  std::thread stopped;
  if (filled) {
    stopped = std::thread([&] {
      const tarv::async::StopCheckScope stop([] { return true; });
      late = store.write_all({{"late", true}});
      done = true;
    });
  }
  // While the flush is still held.
  const bool gave_up = filled && eventually([&] { return done.load(); });
  hold.release();
  if (stopped.joinable()) stopped.join();
  for (auto& w : writers) w.join();
  ASSERT_TRUE(filled);
  ASSERT_TRUE(gave_up);
  ASSERT_FALSE(*late);
  EXPECT_THAT(late->error().display(), HasSubstr("late.json: stopped while waiting for room to write"));
  EXPECT_FALSE(fs::exists(tmp / "r" / "late.json"));
  EXPECT_EQ(store.read_all()->size(), held_files);
}

// ---- suspensions ----

TEST(LocalSuspendedStore, WriteReadExistsRemove) {
  TempDir tmp;
  st::LocalSuspendedStore store(tmp / "suspended");
  st::SuspendedInfo info{"orders", "manual halt", "2024-05-01T12:30:00+00:00", std::nullopt};
  EXPECT_FALSE(*store.exists("orders"));
  EXPECT_FALSE(store.read("orders")->has_value());
  EXPECT_TRUE(store.remove("orders"));
  ASSERT_TRUE(store.write(info));
  EXPECT_EQ(read_file(tmp / "suspended" / "orders.json"), *tarv::serve::to_pretty_json(info));
  EXPECT_TRUE(*store.exists("orders"));
  EXPECT_EQ(**store.read("orders"), info);
  ASSERT_TRUE(store.remove("orders"));
  EXPECT_FALSE(*store.exists("orders"));
  EXPECT_EQ(store.write({"..", "r", "t", std::nullopt}).error().code, Code::InvalidFilename);
}

TEST(LocalSuspendedStore, DirectoryCountsAndDamageIsReported) {
  TempDir tmp;
  fs::create_directories(tmp / "s" / "dir.json");
  write_file(tmp / "s" / "bad.json", "{}");
  st::LocalSuspendedStore store(tmp / "s");
  EXPECT_TRUE(*store.exists("dir"));
  auto bad = store.read("bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "failed to serialize/deserialize: " + (tmp / "s" / "bad.json").string() +
                                       ": missing field `asset_name` at line 1 column 2");
  EXPECT_EQ(store.read("dir").error().code, Code::Unreadable);
}

TEST(LocalSuspendedStore, ExistsReportsLookupFailuresOtherThanNotFound) {
  TempDir tmp;
  write_file(tmp / "not-a-dir", "x");
  st::LocalSuspendedStore store(tmp / "not-a-dir");
  auto r = store.exists("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: " + (tmp / "not-a-dir" / "a.json").string() + ": Not a directory (os error 20)");
}

TEST(LocalSuspendedStore, CreateWritesOnlyWhereNothingIs) {
  TempDir tmp;
  st::LocalSuspendedStore store(tmp / "suspended");
  const st::SuspendedInfo server{"a", "3 consecutive sync failures", "2024-05-01T12:30:00+00:00", "e1"};
  const st::SuspendedInfo halt{"a", "manual halt", "2024-05-01T12:31:00+00:00", std::nullopt};
  EXPECT_TRUE(*store.create(server));
  EXPECT_FALSE(*store.create(halt));
  EXPECT_EQ(**store.read("a"), server);
  write_file(tmp / "suspended" / "b.json", "not a record");
  EXPECT_FALSE(*store.create({"b", "r", "t", std::nullopt}));
  EXPECT_EQ(read_file(tmp / "suspended" / "b.json"), "not a record");
}

// Only the record read is removed: one written over it since stays, and
// so does one that no longer reads.
TEST(LocalSuspendedStore, RemoveIfUnchangedRemovesOnlyTheRecordRead) {
  TempDir tmp;
  st::LocalSuspendedStore store(tmp / "suspended");
  const st::SuspendedInfo server{"a", "3 consecutive sync failures", "2024-05-01T12:30:00+00:00", "e1"};
  const st::SuspendedInfo halt{"a", "manual halt", "2024-05-01T12:31:00+00:00", std::nullopt};
  EXPECT_TRUE(*store.remove_if_unchanged("a", server));  // nothing there
  EXPECT_FALSE(fs::exists(tmp / "suspended"));
  ASSERT_TRUE(store.write(halt));
  EXPECT_FALSE(*store.remove_if_unchanged("a", server));
  EXPECT_EQ(**store.read("a"), halt);
  write_file(tmp / "suspended" / "a.json", "{");
  EXPECT_FALSE(*store.remove_if_unchanged("a", server));
  EXPECT_TRUE(fs::exists(tmp / "suspended" / "a.json"));
  ASSERT_TRUE(store.write(server));
  EXPECT_TRUE(*store.remove_if_unchanged("a", server));
  EXPECT_FALSE(*store.exists("a"));
  EXPECT_EQ(store.remove_if_unchanged("..", server).error().code, Code::InvalidFilename);
}

// ---- condition cache ----

st::ConditionCacheEntry entry(const std::string& name, bool ready) {
  return st::ConditionCacheEntry{
      ev::ConditionResult{name, "SQL", ready ? ev::ConditionStatus::ready() : ev::ConditionStatus::drifted("no")},
      "2024-05-01T12:30:00+00:00"};
}

TEST(LocalConditionCache, WritesOneFilePerConditionAndReadsThemAll) {
  TempDir tmp;
  st::LocalConditionCache cache(tmp / "evaluate");
  EXPECT_FALSE(cache.read("a")->has_value());
  ASSERT_TRUE(cache.write("a", {{"c1", entry("c1", true)}, {"c2", entry("c2", false)}}));
  EXPECT_EQ(read_file(tmp / "evaluate" / "a" / "c1.json"), *st::to_pretty_json(entry("c1", true)));
  ASSERT_TRUE(cache.write_condition("a", "c3", entry("c3", true)));
  ASSERT_TRUE(cache.write("a", {{"c1", entry("c1", false)}}));
  auto all = cache.read("a");
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_TRUE(all->has_value());
  EXPECT_EQ(**all, (st::ConditionEntries{{"c1", entry("c1", false)}, {"c2", entry("c2", false)}, {"c3", entry("c3", true)}}));
}

TEST(LocalConditionCache, EmptyDirectoryIsAbsentAndOneBadFileFailsTheRead) {
  TempDir tmp;
  write_file(tmp / "a" / "notes.txt", "x");
  st::LocalConditionCache cache(tmp.path());
  EXPECT_FALSE(cache.read("a")->has_value());
  ASSERT_TRUE(cache.write_condition("a", "good", entry("good", true)));
  write_file(tmp / "a" / "bad.json", "{");
  auto r = cache.read("a");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, Code::Serde);
}

// Condition names have no bound of length: one too long for a file name
// is kept under a file name made from it, which the reader finds again;
// names that fit keep their own file names.
TEST(LocalConditionCache, NamesOfAnyLengthAreKeptAndReadBackWhole) {
  TempDir tmp;
  st::LocalConditionCache cache(tmp.path());
  std::string dbt = "dbt-test-accepted_values_orders_status";
  while (dbt.size() < 669) dbt += "__placed_shipped_completed_returned";
  std::string accented;
  while (accented.size() < 600) accented += "\u00e9\u0915\u094d";  // two and three bytes a character
  const std::string names[] = {
      std::string(250, 'a'), std::string(251, 'a'), dbt, accented,
      std::string(300, 'b') + "-one", std::string(300, 'b') + "-two",  // the same head
  };
  st::ConditionEntries written;
  for (const auto& name : names) written.emplace(name, entry(name, true));
  ASSERT_TRUE(cache.write("a", written));
  // Written again: each record replaces its own file.
  ASSERT_TRUE(cache.write("a", written));

  std::set<std::string> files;
  for (const auto& f : fs::directory_iterator(tmp / "a")) {
    const std::string file = f.path().filename().string();
    EXPECT_LE(file.size(), 255u) << file;
    EXPECT_TRUE(tarv::util::is_valid_utf8(file)) << file;
    files.insert(file);
  }
  EXPECT_EQ(files.size(), std::size(names));
  EXPECT_TRUE(files.contains(std::string(250, 'a') + ".json"));
  EXPECT_TRUE(files.contains(st::condition_file_stem(dbt) + ".json"));
  EXPECT_EQ(st::condition_file_stem(dbt).rfind(dbt.substr(0, 100), 0), 0u);

  auto read = cache.read("a");
  ASSERT_TRUE(read) << read.error().display();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ(**read, written);
}

TEST(LocalConditionCache, ConditionNameIsCheckedAfterTheAssetDirectoryIsMade) {
  TempDir tmp;
  st::LocalConditionCache cache(tmp.path());
  EXPECT_EQ(cache.write_condition("a", "x/y", entry("x", true)).error().display(), "invalid filename: x/y");
  EXPECT_TRUE(fs::is_directory(tmp / "a"));
  EXPECT_EQ(cache.write_condition(".", "c", entry("c", true)).error().code, Code::InvalidFilename);
}

// ---- every record ----

template <class T>
std::optional<st::StorageError> error_of(const tarv::storage::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Whatever stands where a suspension or cache record belongs, the read
// ends with an error naming the file: it never waits for a writer or
// reads without end.
TEST(LocalRecords, SpecialAndHugeFilesAreIoErrorsNamingTheFile) {
  struct Odd {
    std::string what;
    std::function<void(const fs::path&)> make;
    std::string error;
  };
  const std::vector<Odd> odds = {
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }, " is not a regular file"},
      {"a link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }, " is not a regular file"},
      {"a huge file",
       [](const fs::path& p) {
         write_file(p, "{");
         fs::resize_file(p, std::uintmax_t{1} << 30);
       },
       " is larger than 64 MiB"},
  };
  for (const auto& odd : odds) {
    SCOPED_TRACE(odd.what);
    TempDir tmp;
    // The suspension store tells what holds no record from a failed read.
    struct Read {
      fs::path path;
      std::function<std::optional<st::StorageError>()> read;
      Code code;
    };
    std::vector<Read> reads;
    reads.push_back({tmp / "suspended" / "a.json",
                     [&] { return error_of(st::LocalSuspendedStore(tmp / "suspended").read("a")); }, Code::Unreadable});
    reads.push_back(
        {tmp / "cache" / "a.json", [&] { return error_of(st::LocalCache(tmp / "cache").read("a")); }, Code::Io});
    reads.push_back({tmp / "cache" / "a" / "c.json",
                     [&] { return error_of(st::LocalConditionCache(tmp / "cache").read("a")); }, Code::Io});
    for (const auto& [path, read, code] : reads) {
      fs::create_directories(path.parent_path());
      odd.make(path);
      auto error = read();
      ASSERT_TRUE(error) << path;
      EXPECT_EQ(error->code, code);
      EXPECT_THAT(error->display(), HasSubstr(path.string() + odd.error));
    }
  }
}

// A record that exists but cannot be read (in the way, not text, not the
// record, below something that is no directory) fails with an error that
// names the file or directory, under the fixed text of its kind.
TEST(LocalRecords, ReadErrorsNameTheirFile) {
  using Read = std::function<std::optional<st::StorageError>(const fs::path&)>;
  struct Case {
    std::string what;
    fs::path place;                             // below the test directory
    std::function<void(const fs::path&)> make;  // given the full place
    Read read;                                  // given the test directory
    Code code;
    fs::path named;  // below the test directory; the place when empty
  };
  auto in_the_way = [](const fs::path& p) { fs::create_directories(p); };
  auto not_utf8 = [](const fs::path& p) { write_file(p, "{\"asset_name\":\"\xff\"}"); };
  auto not_a_record = [](const fs::path& p) { write_file(p, "[]"); };
  auto a_file = [](const fs::path& p) { write_file(p, "x"); };
  const Read suspension = [](const fs::path& d) { return error_of(st::LocalSuspendedStore(d / "suspended").read("a")); };
  const Read suspension_exists = [](const fs::path& d) {
    return error_of(st::LocalSuspendedStore(d / "suspended").exists("a"));
  };
  const Read evaluation = [](const fs::path& d) { return error_of(st::LocalCache(d / "cache").read("a")); };
  const Read conditions = [](const fs::path& d) { return error_of(st::LocalConditionCache(d / "cache").read("a")); };
  const Read readiness = [](const fs::path& d) { return error_of(st::LocalReadinessStore(d / "readiness").read_all()); };
  const std::vector<Case> cases = {
      {"suspension: a directory", "suspended/a.json", in_the_way, suspension, Code::Unreadable, {}},
      {"suspension: not UTF-8", "suspended/a.json", not_utf8, suspension, Code::Unreadable, {}},
      {"suspension: not a record", "suspended/a.json", not_a_record, suspension, Code::Serde, {}},
      {"suspension lookup below a file", "suspended", a_file, suspension_exists, Code::Io, "suspended/a.json"},
      {"evaluation cache: a directory", "cache/a.json", in_the_way, evaluation, Code::Io, {}},
      {"evaluation cache: not UTF-8", "cache/a.json", not_utf8, evaluation, Code::Io, {}},
      {"evaluation cache: not a record", "cache/a.json", not_a_record, evaluation, Code::Serde, {}},
      {"condition cache: a directory", "cache/a/c.json", in_the_way, conditions, Code::Io, {}},
      {"condition cache: not a record", "cache/a/c.json", not_a_record, conditions, Code::Serde, {}},
      {"condition cache: the asset's directory a file", "cache/a", a_file, conditions, Code::Io, {}},
      {"readiness: the directory a file", "readiness", a_file, readiness, Code::Io, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    c.make(tmp / c.place);
    auto error = c.read(tmp.path());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, c.code);
    const std::string prefix = c.code == Code::Serde ? "failed to serialize/deserialize: " : "I/O error: ";
    const fs::path named = tmp / (c.named.empty() ? c.place : c.named);
    EXPECT_EQ(error->display().rfind(prefix + named.string() + ": ", 0), 0u) << error->display();
  }
}

// ---- evaluation cache ----

TEST(LocalCache, RoundTripAndFailures) {
  TempDir tmp;
  st::LocalCache cache(tmp / "cache" / "evaluate");
  ev::AssetEvalResult result{"orders", true, {ev::ConditionResult{"c", "SQL", ev::ConditionStatus::ready()}}, "id"};
  EXPECT_FALSE(cache.read("orders")->has_value());
  auto bad = cache.write(ev::AssetEvalResult{"..", true, {}, std::nullopt});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "invalid filename: ..");
  EXPECT_TRUE(fs::is_directory(tmp / "cache" / "evaluate"));
  ASSERT_TRUE(cache.write(result));
  EXPECT_EQ(read_file(tmp / "cache" / "evaluate" / "orders.json"), *ev::to_pretty_json(result));
  EXPECT_EQ(**cache.read("orders"), result);
  write_file(tmp / "cache" / "evaluate" / "broken.json", R"({"assetName":"broken"})");
  EXPECT_EQ(cache.read("broken").error().display(), "failed to serialize/deserialize: " +
                                                        (tmp / "cache" / "evaluate" / "broken.json").string() +
                                                        ": missing field `ready` at line 1 column 22");
  // The condition cache may share the directory: an asset directory and
  // its result file stand side by side.
  st::LocalConditionCache conditions(tmp / "cache" / "evaluate");
  ASSERT_TRUE(conditions.write_condition("orders", "c", entry("c", true)));
  EXPECT_EQ(**cache.read("orders"), result);
}

// ---- write failures name their path ----

struct WriteFailure {
  const char* label;
  std::function<st::Result<void>(const fs::path&)> write;  // given the test directory
  fs::path named;                                          // relative to it
  const char* text;
};

TEST(LocalStores, WriteFailuresNameTheDirectoryOrFile) {
  ev::AssetEvalResult result{"orders", true, {}, std::nullopt};
  const WriteFailure cases[] = {
      {"evaluation cache under a file",
       [&](const fs::path& d) { return st::LocalCache(d / "file" / "evaluate").write(result); }, "file/evaluate",
       "Not a directory (os error 20)"},
      {"condition cache under a file",
       [](const fs::path& d) { return st::LocalConditionCache(d / "file").write("a", {{"c", entry("c", true)}}); },
       "file/a", "Not a directory (os error 20)"},
      {"a directory in place of the cache file",
       [&](const fs::path& d) { return st::LocalCache(d / "cache").write(result); }, "cache/orders.json",
       "Is a directory (os error 21)"},
      {"readiness over a directory",
       [](const fs::path& d) { return st::LocalReadinessStore(d / "readiness").write_all({{"r", true}}); },
       "readiness/r.json", "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    write_file(tmp / "file", "x");
    fs::create_directories(tmp / "cache" / "orders.json" / "inside");
    fs::create_directories(tmp / "readiness" / "r.json" / "inside");
    auto r = c.write(tmp.path());
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().display(), "I/O error: " + (tmp / c.named).string() + ": " + c.text) << c.label;
  }
}

// A path is made of names (the state directory of tarv.yaml, asset
// names): in an error it shows its control and bidi characters escaped, so
// it cannot break the message or draw the rest of it reordered, and every
// other character as it is. The files themselves keep the names' bytes.
TEST(LocalStores, ErrorsShowThePathsControlAndBidiCharactersEscaped) {
  const std::string persian = "\u0641\u0631\u0648\u0634\u200c\u0647\u0627";
  const std::pair<std::string, std::string> dirs[] = {
      {"flip\u202eover", "flip\\u202eover"},
      {"line\nbreak", "line\\nbreak"},
      {persian, persian},
      {"cafe\u0301", "cafe\u0301"},
  };
  ev::AssetEvalResult result{"orders", true, {}, std::nullopt};
  for (const auto& [dir, shown] : dirs) {
    SCOPED_TRACE(shown);
    TempDir tmp;
    const fs::path state = tmp / dir;
    const std::string named = tmp.path().string() + "/" + shown;
    write_file(state / "file", "x");
    write_file(state / "suspended" / "a.json", "[]");
    fs::create_directories(state / "cache");
    ASSERT_EQ(::mkfifo((state / "cache" / "a.json").c_str(), 0666), 0);

    auto written = st::LocalCache(state / "file" / "evaluate").write(result);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().display(), "I/O error: " + named + "/file/evaluate: Not a directory (os error 20)");
    auto looked_up = st::LocalSuspendedStore(state / "file").exists("a");
    ASSERT_FALSE(looked_up);
    EXPECT_EQ(looked_up.error().display(), "I/O error: " + named + "/file/a.json: Not a directory (os error 20)");
    auto damaged = st::LocalSuspendedStore(state / "suspended").read("a");
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().display().rfind("failed to serialize/deserialize: " + named + "/suspended/a.json: ", 0),
              0u)
        << damaged.error().display();
    auto special = st::LocalCache(state / "cache").read("a");
    ASSERT_FALSE(special);
    EXPECT_EQ(special.error().display(), "I/O error: " + named + "/cache/a.json is not a regular file");
  }
}

}  // namespace

}  // namespace storage_local_test
