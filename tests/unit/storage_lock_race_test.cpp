// Many contenders (threads of this process and child processes of this
// test binary) race for one lock per round; exactly one may win each.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
#include <set>
#include <fcntl.h>

#include "runtime/storage/local_sync_lock.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/util/env.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"

namespace storage_lock_race_test {

namespace st = tarv::storage;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// Each round uses its own lock name, so no round's winner affects another; with the r % 3 seeding
// in the race test, 40 rounds start from no file, 40 from an expired lock and 40 from a damaged
// one.
constexpr int kRounds = 120;
// Round r starts at start + r * 3 ms on every contender, so 120 rounds span about 360 ms; the slot
// only lines contenders up, and the lock itself must still give one winner.
constexpr auto kSlot = milliseconds(3);
// Four threads plus kProcesses child processes make seven contenders per round.
constexpr int kThreads = 4;
constexpr int kProcesses = 3;

// Lock name of round r, e.g. "round-7"; the race test expects its file as locks/round-7.lock.
std::string round_name(int r) { return "round-" + std::to_string(r); }

// Polls once a millisecond; returns false once `limit` has passed without `p` appearing, true as
// soon as it exists.
bool wait_for(const fs::path& p, seconds limit) {
  auto until = steady_clock::now() + limit;
  while (!fs::exists(p)) {
    if (steady_clock::now() > until) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// Runs every round at its time slot after the start time in "go" and
// returns the rounds this contender won.
std::vector<int> contend(const fs::path& dir, const std::string& id) {
  // Contenders only get here after "go" exists, and it appears by rename already whole, so the
  // read sees the full start time.
  std::int64_t start_ms = 0;
  std::ifstream(dir / "go") >> start_ms;
  // A wall-clock time point, so the same number of milliseconds means the same moment in the
  // parent's threads and in every child process.
  const auto start = system_clock::time_point(milliseconds(start_ms));
  // Each contender opens its own LocalSyncLock on the shared directory, so the one-winner rule
  // must hold across separate lock objects and processes, not only within one object.
  st::LocalSyncLock lock(dir / "locks");
  std::vector<int> won;
  for (int r = 0; r < kRounds; ++r) {
    std::this_thread::sleep_until(start + r * kSlot);
    // acquire returns an error or a flag telling whether this contender took the lock; the
    // one-hour TTL keeps each winner's lock unexpired for the whole test.
    auto got = lock.acquire(round_name(r), 3600, id);
    // In a thread the exception is caught and recorded by the race test; in a child it fails the
    // test and so the child's exit status.
    if (!got) throw std::runtime_error(id + ": " + got.error().display());
    if (*got) won.push_back(r);
  }
  return won;
}

// Child side: started by the race test below with its directory and
// contender id in the environment.
TEST(LockRaceChild, DISABLED_Contend) {
  // Both variables are set only by spawn_child.
  const char* dir = std::getenv("TARV_LOCK_RACE_DIR");
  const char* id = std::getenv("TARV_LOCK_RACE_ID");
  // Run directly, the test has nothing to do; the DISABLED_ prefix also keeps it out of ordinary
  // runs.
  if (!dir || !id) GTEST_SKIP() << "only runs as a child of LockRace";
  // The ready file tells the parent this child is up; the parent picks the start time only after
  // waiting for all of them.
  tarv::test::write_file(fs::path(dir) / ("ready-" + std::string(id)), "");
  ASSERT_TRUE(wait_for(fs::path(dir) / "go", seconds(60)));
  std::ostringstream out;
  // One round number per line, the form read_rounds reads back.
  for (int r : contend(dir, id)) out << r << "\n";
  tarv::test::write_file(fs::path(dir) / ("won-" + std::string(id)), out.str());
}

pid_t spawn_child(const fs::path& dir, const std::string& id) {
  // The child is this same test binary, run again with a filter that selects only the child test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<std::string> args = {self, "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=LockRaceChild.DISABLED_Contend"};
  std::vector<std::string> env;
  // Without the shard of the suite this runs in: the child's one test
  // would fall into some shard, most likely another.
  for (const std::string& entry : tarv::env_snapshot()) {
    if (!entry.starts_with("GTEST_TOTAL_SHARDS=") && !entry.starts_with("GTEST_SHARD_INDEX=") &&
        !entry.starts_with("GTEST_SHARD_STATUS_FILE="))
      env.emplace_back(entry);
  }
  // These two entries carry the shared directory and the contender id, and the child skips without
  // them.
  env.push_back("TARV_LOCK_RACE_DIR=" + dir.string());
  env.push_back("TARV_LOCK_RACE_ID=" + id);
  std::vector<char*> argv = tarv::test::c_strings(args);
  std::vector<char*> envp = tarv::test::c_strings(env);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's stdout goes to /dev/null, so its test output stays out of the parent's.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  // posix_spawn returns an error number instead of setting errno, hence the check on rc.
  int rc = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  return pid;
}

// A missing or empty file gives no rounds, which then shows as a round with no winner.
std::vector<int> read_rounds(const fs::path& p) {
  std::vector<int> out;
  std::ifstream in(p);
  // Reading stops at the end of the file or at the first text that is no integer.
  for (int r; in >> r;) out.push_back(r);
  return out;
}

TEST(LockRace, ExactlyOneWinnerPerRoundAcrossThreadsAndProcesses) {
  tarv::test::TempDir tmp;
  const fs::path dir = tmp.path();
  const fs::path locks = dir / "locks";
  fs::create_directories(locks);
  // Rounds start from nothing, from an expired lock or from a damaged one.
  for (int r = 0; r < kRounds; ++r) {
    // Acquired at epoch second 0 with a TTL of 1, so this lock expired long ago and must be taken
    // over.
    if (r % 3 == 1)
      tarv::test::write_file(locks / (round_name(r) + ".lock"), *st::to_pretty_json(st::LockInfo{"old", 0, 1}));
    // Cut-off JSON, so the lock file cannot be read as a record.
    if (r % 3 == 2) tarv::test::write_file(locks / (round_name(r) + ".lock"), "{\"execution_id\": ");
  }

  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) children.push_back(spawn_child(dir, "proc-" + std::to_string(p)));
  bool all_ready = true;
  // wait_for comes before && all_ready, so every child's ready file is still waited for after one
  // wait has failed.
  for (int p = 0; p < kProcesses; ++p)
    all_ready = wait_for(dir / ("ready-proc-" + std::to_string(p)), seconds(60)) && all_ready;

  // 100 ms of margin so every contender has read "go" before round 0 begins.
  const auto start = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) + milliseconds(100);
  std::vector<std::vector<int>> thread_wins(kThreads);
  std::vector<std::string> thread_errors(kThreads);
  {
    // Written whole before it becomes visible under its name.
    tarv::test::write_file(dir / "go.tmp", std::to_string(start.count()));
    fs::rename(dir / "go.tmp", dir / "go");
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
      threads.emplace_back([&, i] {
        try {
          thread_wins[i] = contend(dir, "thread-" + std::to_string(i));
        } catch (const std::exception& e) {
          thread_errors[i] = e.what();
        }
      });
    // All threads are joined before the children are reaped, so the results below are complete.
    for (auto& th : threads) th.join();
  }
  // Children are reaped before all_ready is asserted, so a failed wait does not return before the
  // waits.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  }
  // Checked late, after every child has been reaped.
  ASSERT_TRUE(all_ready);
  for (const auto& e : thread_errors) EXPECT_EQ(e, "");

  // For each round, every contender that reported winning it.
  std::vector<std::vector<std::string>> winners(kRounds);
  for (int i = 0; i < kThreads; ++i)
    for (int r : thread_wins[i]) winners[r].push_back("thread-" + std::to_string(i));
  for (int p = 0; p < kProcesses; ++p)
    for (int r : read_rounds(dir / ("won-proc-" + std::to_string(p)))) winners[r].push_back("proc-" + std::to_string(p));
  std::set<std::string> distinct;
  for (int r = 0; r < kRounds; ++r) {
    // Zero means nobody took the lock; two or more means exclusion failed.
    ASSERT_EQ(winners[r].size(), 1u) << "round " << r;
    distinct.insert(winners[r][0]);
    // The lock file left behind must name the winner, so the winner's record replaced any expired
    // or damaged one.
    auto record = st::read_lock_info(tarv::test::read_file(locks / (round_name(r) + ".lock")));
    ASSERT_TRUE(record) << "round " << r;
    EXPECT_EQ(record->execution_id, winners[r][0]) << "round " << r;
  }
  // Only lock files and the guard stay behind.
  for (const auto& e : fs::directory_iterator(locks)) {
    const auto name = e.path().filename().string();
    // Anything else, such as a leftover temporary file, fails the test.
    EXPECT_TRUE(name == ".lock-guard" || e.path().extension() == ".lock") << name;
  }
}

}  // namespace

}  // namespace storage_lock_race_test
