#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/process/process.hpp"
#include "runtime/platform/process/memory_upkeep.hpp"
#include "runtime/platform/process/resource_limits.hpp"
#include "runtime/platform/process/spawn.hpp"
#include "runtime/util/env.hpp"
#include "support/files.hpp"
#include "support/processes.hpp"
#include "support/signals.hpp"

namespace platform_process_test {

using namespace tarv::platform::process;
using tarv::test::signal_action;
using tarv::test::SignalDisposition;
using tarv::async::Task;
using namespace boost::asio::experimental::awaitable_operators;
namespace asio = boost::asio;
using std::chrono::milliseconds;

namespace {

Command sh(std::string script) {
  Command c;
  c.program = "sh";
  c.args = {"-c", std::move(script)};
  return c;
}

// What /proc says of one process.
struct ProcStat {
  pid_t pid = 0;
  std::string state;  // "Z" for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
};

// Every process of the system.
std::vector<ProcStat> all_processes() {
  std::vector<ProcStat> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;  // "self" and the like
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      if (!std::getline(in, stat)) continue;
    } catch (const std::exception&) {
      continue;  // the process ended while being read
    }
    // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcStat p;
    if (rest >> p.state >> p.ppid >> p.pgrp) {
      p.pid = std::stoi(name);
      out.push_back(std::move(p));
    }
  }
  return out;
}

// The pids whose parent is this process, running or zombie. Other
// suites' helpers may keep children of their own, so tests compare the
// set before and after a run.
std::set<pid_t> children() {
  std::set<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.ppid == ::getpid()) out.insert(p.pid);
  }
  return out;
}

// Records the children present when made; none_added() is true when no
// other child exists now, running or zombie.
class ChildWatch {
 public:
  ChildWatch() : before_(children()) {}
  bool none_added() const {
    for (pid_t p : children()) {
      if (!before_.count(p)) return false;
    }
    return true;
  }

 private:
  std::set<pid_t> before_;
};

bool process_gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

// The pid the child wrote, or -1 when it was killed before writing it
// (possible on a loaded machine).
pid_t read_pid(const std::filesystem::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  if (in >> pid && pid > 0) return pid;
  return -1;
}

Task<void> sleep_ms(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Completes once `p` exists.
Task<void> sleep_until_exists(std::filesystem::path p) {
  while (!std::filesystem::exists(p)) co_await sleep_ms(milliseconds(10));
}

// Races a run against a timer; 1 when the timer won (the run was cancelled).
Task<std::size_t> race(Command c, milliseconds d) {
  auto r = co_await (run(std::move(c)) || sleep_ms(d));
  co_return r.index();
}

using Outcome = std::optional<tarv::Expected<ProcessOutput, ProcessError>>;

Task<Outcome> run_outcome(Command c) {
  auto r = co_await run(std::move(c));
  co_return Outcome(std::move(r));
}

}  // namespace

// A tool's message as an error text: decoded, and without the line breaks
// that end it; what stands before them, inner line breaks too, stays.
TEST(Process, ToolErrorTextDropsOnlyTheLineBreaksAtTheEnd) {
  const std::pair<std::string, std::string> cases[] = {
      {"Catalog Error: no schema\n", "Catalog Error: no schema"},
      {"two\nlines\n\n", "two\nlines"},
      {"windows\r\n", "windows"},
      {"blank kept \n", "blank kept "},
      {"\n\nafter\tgap", "\n\nafter\tgap"},
      {"bad \xff\n", "bad \xEF\xBF\xBD"},
      {"\n", ""},
      {"", ""},
  };
  for (const auto& [captured, text] : cases) EXPECT_EQ(tool_error_text(captured), text) << captured;
}

TEST(Process, ExitCodes) {
  for (int code : {0, 1, 3, 255}) {
    auto r = run_blocking(sh("exit " + std::to_string(code)));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->status.exited);
    EXPECT_EQ(r->status.code, code);
    EXPECT_EQ(r->status.success(), code == 0);
    EXPECT_EQ(r->status.display(), "exit status: " + std::to_string(code));
  }
}

TEST(Process, DeathBySignalIsNotAnExitCode) {
  auto r = run_blocking(sh("kill -TERM $$; sleep 5"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->status.exited);
  EXPECT_EQ(r->status.signal, SIGTERM);
  EXPECT_FALSE(r->status.success());
  EXPECT_EQ(r->status.code_or_minus_one(), -1);
  EXPECT_EQ(r->status.display(), "signal: 15 (SIGTERM)");
}

TEST(Process, CapturesBothStreamsInFullWithoutDeadlock) {
  // Fills standard error far past a pipe's capacity before writing
  // standard output, then interleaves: a runner reading one stream at a
  // time would stall.
  auto r = run_blocking(sh(
      "head -c 3000000 /dev/zero | tr '\\000' e >&2; head -c 3000000 /dev/zero | tr '\\000' o; "
      "printf tail-err >&2; printf tail-out"));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data.size(), 3000000u + 8);
  EXPECT_EQ(r->stderr_data.size(), 3000000u + 8);
  EXPECT_EQ(r->stdout_data.substr(r->stdout_data.size() - 8), "tail-out");
  EXPECT_EQ(r->stderr_data.substr(r->stderr_data.size() - 8), "tail-err");
  EXPECT_EQ(r->stdout_data.find_first_not_of('o'), 3000000u);
  EXPECT_EQ(r->stderr_data.find_first_not_of('e'), 3000000u);
}

TEST(Process, CaptureLimitKeepsBothEndsOfEachStreamAndReadsOnToTheEnd) {
  // Far more than a pipe holds on each stream, interleaved: the child only
  // ends if the runner reads both to their end while keeping little.
  Command c = sh(
      "printf out-start; printf err-start >&2; "
      "for i in 1 2 3 4 5; do head -c 4000000 /dev/zero; head -c 4000000 /dev/zero >&2; done; "
      "printf out-end; printf err-end >&2");
  c.capture_limit = 1000;
  auto r = run_blocking(std::move(c));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->status.success());
  const std::string zeros(500, '\0');
  EXPECT_EQ(r->stdout_data, "out-start" + zeros.substr(9) + zeros.substr(7) + "out-end");
  EXPECT_EQ(r->stderr_data, "err-start" + zeros.substr(9) + zeros.substr(7) + "err-end");
  EXPECT_EQ(r->stdout_cut, (CaptureCut{500, 20000000 + 16 - 1000}));
  EXPECT_EQ(r->stderr_cut, (CaptureCut{500, 20000000 + 16 - 1000}));
}

TEST(Process, StandardInputIsTheNullDevice) {
  Command c;
  c.program = "cat";
  auto r = run_blocking(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_TRUE(r->status.success());
  EXPECT_EQ(r->stdout_data, "");
}

TEST(Process, MissingProgramIsASpawnError) {
  ChildWatch watch;
  Command c;
  c.program = "tarv-no-such-program-xyz";
  auto r = run_blocking(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ProcessError::Code::Spawn);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_EQ(r.error().message, "No such file or directory");
  EXPECT_EQ(r.error().display(), "failed to start 'tarv-no-such-program-xyz': No such file or directory");

  c.program = "/nonexistent/dir/prog";
  r = run_blocking(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_TRUE(watch.none_added());
}

// Commands that would run something other than they say: nothing starts.
TEST(Process, RefusesNulBytesAndBadEnvironmentNamesBeforeStarting) {
  using namespace std::string_literals;
  tarv::test::TempDir dir;
  const std::string marker = (dir / "ran").string();
  struct Case {
    const char* what;
    void (*spoil)(Command&);
    std::string message;
  };
  const Case cases[] = {
      {"program", [](Command& c) { c.program = "touch\0X"s; }, "the program name holds a NUL byte"},
      {"argument", [](Command& c) { c.args.push_back("a\0b"s); }, "argument 2 holds a NUL byte"},
      {"env name", [](Command& c) { c.env.emplace_back("A\0B"s, "1"); }, "an environment variable name holds a NUL byte"},
      {"env value", [](Command& c) { c.env.emplace_back("A", "1\0rest"s); }, "environment variable 'A' holds a NUL byte"},
      {"empty env name", [](Command& c) { c.env.emplace_back("", "1"); }, "an environment variable has an empty name"},
      {"env name with =", [](Command& c) { c.env.emplace_back("A=B", "1"); }, "environment variable name 'A=B' holds '='"},
      {"cwd", [](Command& c) { c.cwd = std::filesystem::path("/tmp\0x"s); }, "the working directory holds a NUL byte"},
  };
  ChildWatch watch;
  for (const auto& k : cases) {
    Command c;
    c.program = "touch";
    c.args = {marker};
    k.spoil(c);
    auto r = run_blocking(c);
    ASSERT_FALSE(r) << k.what;
    EXPECT_EQ(r.error().code, ProcessError::Code::Spawn) << k.what;
    EXPECT_EQ(r.error().os_error, EINVAL) << k.what;
    EXPECT_EQ(r.error().message, k.message) << k.what;
    EXPECT_FALSE(std::filesystem::exists(marker)) << k.what;
  }
  EXPECT_TRUE(watch.none_added());
}

TEST(Process, NonExecutableFileIsPermissionDenied) {
  tarv::test::TempDir dir;
  tarv::test::write_file(dir / "tool", "#!/bin/sh\necho hi\n");
  Command c;
  c.program = "tool";
  c.env = {{"PATH", dir.path().string()}};
  auto r = run_blocking(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().os_error, EACCES);
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  std::string odd = "a b; echo 'x' \"y\" $HOME\n`z` | *";
  Command c;
  c.program = "printf";
  c.args = {"%s|%s", odd, ""};
  auto r = run_blocking(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, odd + "|");
}

TEST(Process, WorkingDirectoryAndExtraEnvironment) {
  tarv::test::TempDir dir;
  std::filesystem::create_directories(dir / "bin");
  tarv::test::write_file(dir / "bin" / "hello", "#!/bin/sh\necho \"hello $TARV_GREETING from $(pwd)\"\n");
  std::filesystem::permissions(dir / "bin" / "hello", std::filesystem::perms::owner_all);
  auto real = std::filesystem::canonical(dir.path());

  // The extra PATH is the one the program is looked up in, and relative
  // entries follow the working directory.
  Command c;
  c.program = "hello";
  c.cwd = real;
  c.env = {{"TARV_GREETING", "first"}, {"PATH", "bin:/usr/bin:/bin"}, {"TARV_GREETING", "world"}};
  auto r = run_blocking(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, "hello world from " + real.string() + "\n");

  // The rest of the environment is inherited.
  tarv::set_env("TARV_PROCESS_TEST_VAR", "inherited");
  Command e = sh("printf '%s' \"$TARV_PROCESS_TEST_VAR/$TARV_GREETING\"");
  e.env = {{"TARV_GREETING", "added"}};
  r = run_blocking(e);
  tarv::set_env("TARV_PROCESS_TEST_VAR", nullptr);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, "inherited/added");

  Command bad = sh("true");
  bad.cwd = dir / "missing";
  r = run_blocking(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ProcessError::Code::Spawn);
  EXPECT_EQ(r.error().os_error, ENOENT);
  EXPECT_NE(r.error().message.find("working directory"), std::string::npos);
}

TEST(Process, ChildStartsWithDefaultSignalsAndNoExtraDescriptors) {
  auto r = [] {
    const SignalDisposition pipe(SIGPIPE, signal_action(SIG_IGN));
    const SignalDisposition xfsz(SIGXFSZ, signal_action(SIG_IGN));
    int leaked = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
    auto run = run_blocking(sh("grep -E '^Sig(Ign|Blk)' /proc/self/status; ls /proc/self/fd"));
    ::close(leaked);
    return run;
  }();
  ASSERT_TRUE(r) << r.error().display();

  std::istringstream lines(r->stdout_data);
  std::string key, value;
  std::vector<std::string> fds;
  while (lines >> key) {
    if (key == "SigIgn:" || key == "SigBlk:") {
      lines >> value;
      unsigned long long mask = std::stoull(value, nullptr, 16);
      EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << key;
      EXPECT_EQ(mask & (1ull << (SIGXFSZ - 1)), 0u) << key;
      if (key == "SigBlk:") {
        EXPECT_EQ(mask, 0u);
      }
    } else {
      fds.push_back(key);
    }
  }
  // 0, 1, 2 and the descriptor ls opens to read the directory; the
  // leaked one would make a fifth.
  EXPECT_LE(fds.size(), 4u) << r->stdout_data;
}

TEST(Process, InheritAndNullModes) {
  Command c = sh("echo out; echo err >&2");
  c.stdout_mode = Stdio::Null;
  c.stderr_mode = Stdio::Capture;
  auto r = run_blocking(c);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, "");
  EXPECT_EQ(r->stderr_data, "err\n");
}

TEST(Process, TimeOutKillsAndReapsTheChild) {
  tarv::test::TempDir dir;
  ChildWatch watch;
  Command c = sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 30");
  c.timeout = milliseconds(800);
  auto start = std::chrono::steady_clock::now();
  auto r = run_blocking(c);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ProcessError::Code::TimedOut);
  EXPECT_EQ(r.error().display(), "'sh' timed out after 800 ms");
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t pid = read_pid(dir / "pid");
  if (pid > 0) {
    EXPECT_TRUE(process_gone(pid));
  }
  EXPECT_TRUE(watch.none_added());
}

TEST(Process, CancellationKillsAndReapsTheChild) {
  tarv::test::TempDir dir;
  ChildWatch watch;
  auto rt = tarv::async::Runtime::create();
  ASSERT_TRUE(rt);
  Command c = sh("echo $$ > '" + (dir / "pid").string() + "'; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  std::size_t winner = (*rt)->block_on(race(c, milliseconds(800)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(winner, 1u);
  EXPECT_LT(took, std::chrono::seconds(10));
  pid_t pid = read_pid(dir / "pid");
  if (pid > 0) {
    EXPECT_TRUE(process_gone(pid));
  }
  EXPECT_TRUE(watch.none_added());

  // A run that finishes first wins the race normally.
  EXPECT_EQ((*rt)->block_on(race(sh("exit 0"), std::chrono::seconds(20))), 0u);
  EXPECT_TRUE(watch.none_added());
  (*rt)->shutdown();
}

namespace {

// Pids of the processes in process group `pgid`, zombies left out.
std::set<pid_t> group_members(pid_t pgid) {
  std::set<pid_t> out;
  for (const auto& p : all_processes()) {
    if (p.pgrp == pgid && p.state != "Z") out.insert(p.pid);
  }
  return out;
}

// A shell that records its pid, then waits on a command of its own (so
// killing the shell alone would leave `sleep` running and holding the
// pipes). The pid file appears whole (written aside, then renamed): the
// test stops the run as soon as it exists, and a file seen between its
// creation and the pid's write read as no pid at all.
Command shell_waiting_on_sleep(const std::filesystem::path& pid_file, const std::string& seconds) {
  const std::string file = pid_file.string();
  return sh("echo $$ > '" + file + ".part' && mv '" + file + ".part' '" + file + "'; sleep " + seconds + "; true");
}

Task<std::size_t> race_after_start(Command c, std::filesystem::path pid_file) {
  auto r = co_await (run(std::move(c)) || sleep_until_exists(pid_file));
  co_return r.index();
}

}  // namespace

// Every way a run can be stopped early ends it promptly and leaves
// nothing of the child's process group behind.
TEST(Process, StoppingARunKillsTheChildsWholeGroup) {
  enum class Way { Cancelled, TimedOut, StopCheck };
  for (Way way : {Way::Cancelled, Way::TimedOut, Way::StopCheck}) {
    SCOPED_TRACE(static_cast<int>(way));
    tarv::test::TempDir dir;
    const auto pid_file = dir / "pid";
    ChildWatch watch;
    const std::string seconds = "60." + std::to_string(static_cast<int>(way) + 1) + "7";
    Command c = shell_waiting_on_sleep(pid_file, seconds);
    auto start = std::chrono::steady_clock::now();
    if (way == Way::Cancelled) {
      tarv::async::Runtime rt(2);
      EXPECT_EQ(rt.block_on(race_after_start(c, pid_file)), 1u);
      rt.shutdown();
    } else if (way == Way::TimedOut) {
      c.timeout = milliseconds(700);
      auto r = run_blocking(c);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ProcessError::Code::TimedOut);
    } else {
      StopCheckScope scope([&] { return std::filesystem::exists(pid_file); });
      auto r = run_blocking(c);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code, ProcessError::Code::Stopped);
      EXPECT_EQ(r.error().display(), "'sh' was stopped");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    pid_t pid = read_pid(pid_file);
    ASSERT_GT(pid, 0);
    // The whole group was sent SIGKILL; a busy machine may take a moment
    // to end a member, never more.
    auto gone_by = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!group_members(pid).empty() && std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_EQ(group_members(pid), std::set<pid_t>{});
    // The sleep the shell waited for went with it (a zombie for a moment
    // at most, until its new parent reaps it).
    while (!tarv::test::processes_with_argument(seconds).empty() && std::chrono::steady_clock::now() < gone_by) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_TRUE(tarv::test::processes_with_argument(seconds).empty());
    EXPECT_TRUE(watch.none_added());
  }
}

// Children started while another thread changes this process's
// environment each get a whole copy of it. The C library moves its array
// of variables when one is added, freeing the old one: a start that
// walked the array meanwhile read freed memory.
TEST(Process, ChildrenStartedWhileTheEnvironmentChangesGetAWholeCopyOfIt) {
  tarv::set_env("TARV_PROCESS_STEADY", "here");
  auto churn_name = [](int i) { return "TARV_PROCESS_CHURN_" + std::to_string(i % 64); };
  std::atomic<bool> stop{false};
  std::thread changer([&] {
    for (int i = 0; !stop; ++i) tarv::set_env(churn_name(i).c_str(), i % 3 == 0 ? nullptr : "x");
  });
  int wrong = 0;
  for (int i = 0; i < 200; ++i) {
    Command c = sh("printf '%s/%s' \"$TARV_PROCESS_STEADY\" \"$TARV_PROCESS_ADDED\"");
    const bool with_extra = i % 2 == 0;
    if (with_extra) c.env = {{"TARV_PROCESS_ADDED", "added"}};
    auto r = run_blocking(c);
    if (!r || r->stdout_data != (with_extra ? "here/added" : "here/")) ++wrong;
  }
  stop = true;
  changer.join();
  for (int i = 0; i < 64; ++i) tarv::set_env(churn_name(i).c_str(), nullptr);
  tarv::set_env("TARV_PROCESS_STEADY", nullptr);
  EXPECT_EQ(wrong, 0);
}

TEST(Process, StopCheckAppliesOnlyWhileItsScopeLives) {
  {
    StopCheckScope never([] { return false; });
    auto r = run_blocking(sh("sleep 0.3; echo done"));
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_data, "done\n");
  }
  bool asked = false;
  {
    StopCheckScope outer([&] {
      asked = true;
      return true;
    });
    { StopCheckScope inner([] { return false; }); }
    EXPECT_FALSE(run_blocking(sh("sleep 5")));
  }
  EXPECT_TRUE(asked);
  auto r = run_blocking(sh("sleep 0.3; exit 4"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 4);
}

// A child that exits while something it started keeps its output pipe
// open ends the run soon after its exit, with what it wrote; what it
// left running is not touched.
TEST(Process, ExitWithABackgroundProcessHoldingThePipesReturnsPromptly) {
  tarv::test::TempDir dir;
  const auto bg = dir / "bg";
  auto start = std::chrono::steady_clock::now();
  auto r = run_blocking(sh("sleep 60 & echo $! > '" + bg.string() + "'; echo hi; echo oops >&2; exit 3"));
  auto took = std::chrono::steady_clock::now() - start;
  pid_t left = read_pid(bg);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->stdout_data, "hi\n");
  EXPECT_EQ(r->stderr_data, "oops\n");
  EXPECT_EQ(r->status.code, 3);
  EXPECT_LT(took, std::chrono::seconds(3));
  ASSERT_GT(left, 0);
  EXPECT_FALSE(process_gone(left));
  ::kill(left, SIGKILL);
}

void note_sigchld(int) {}

// With SIGCHLD ignored the system reaps a child and drops its exit status:
// the command is not run at all, and the error says why and names it. A
// handler that keeps the statuses changes nothing, and neither does the
// runner: the disposition is the same after the refusal.
TEST(Process, IgnoredSigchldRefusesToStartAndNamesTheCause) {
  struct Case {
    const char* what;
    struct sigaction action;
    bool refused;
  };
  const Case cases[] = {
      {"SIG_IGN", signal_action(SIG_IGN), true},
      {"a handler with SA_NOCLDWAIT", signal_action(note_sigchld, SA_NOCLDWAIT | SA_RESTART), true},
      {"a handler", signal_action(note_sigchld, SA_RESTART), false},
      {"SIG_DFL", signal_action(SIG_DFL), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    tarv::test::TempDir dir;
    const auto ran = dir / "ran";
    SignalDisposition disposition(SIGCHLD, c.action);
    auto r = run_blocking(sh("touch '" + ran.string() + "'; exit 3"));
    if (!c.refused) {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->status.code, 3);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ProcessError::Code::StatusUnreadable);
    EXPECT_EQ(r.error().display(),
              "'sh' was not started: this process ignores SIGCHLD, so its exit status could not be read (the "
              "system then discards every child's exit status); start the process with SIGCHLD at its default "
              "action");
    EXPECT_FALSE(std::filesystem::exists(ran));
    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    EXPECT_EQ(now.sa_handler, c.action.sa_handler);
    EXPECT_EQ(now.sa_flags & SA_NOCLDWAIT, c.action.sa_flags & SA_NOCLDWAIT);
  }
}

// A host that starts ignoring SIGCHLD while a child runs loses that
// child's status: the run says so instead of "No child processes".
TEST(Process, SigchldIgnoredWhileAChildRunsFailsThatRunNamingTheCause) {
  tarv::test::TempDir dir;
  const auto started = dir / "started";
  const auto go = dir / "go";
  auto run = std::async(std::launch::async, [&] {
    return run_blocking(sh("touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                           "' ]; do sleep 0.01; done; exit 3"));
  });
  while (!std::filesystem::exists(started)) std::this_thread::sleep_for(milliseconds(5));
  SignalDisposition ignored(SIGCHLD, signal_action(SIG_IGN));
  std::ofstream(go.string()).put('x');
  auto r = run.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, ProcessError::Code::StatusUnreadable);
  EXPECT_EQ(r.error().display().rfind("'sh' ended, but its exit status could not be read: this process ignores SIGCHLD",
                                      0),
            0u)
      << r.error().display();
}

TEST(Process, ManyConcurrentRunsOnAMultiThreadedRuntime) {
  auto rt = tarv::async::Runtime::create();
  ASSERT_TRUE(rt);
  std::vector<std::future<Outcome>> futures;
  for (int i = 0; i < 16; ++i) {
    futures.push_back(asio::co_spawn((*rt)->executor(), run_outcome(sh("echo " + std::to_string(i) + "; exit " + std::to_string(i))),
                                     asio::use_future));
  }
  for (int i = 0; i < 16; ++i) {
    auto r = *futures[i].get();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->stdout_data, std::to_string(i) + "\n");
    EXPECT_EQ(r->status.code, i);
  }
  (*rt)->shutdown();
}

// The process helpers of the tests count only what this test process
// started: a process with the same command line but without its mark (as
// another test binary running the same test would start) is not counted.
TEST(ProcessHelpers, CountOnlyWhatThisTestProcessStarted) {
  auto start = [](std::vector<std::string> env) {
    std::vector<std::string> args = {"sleep", "59.97"};
    auto argv = tarv::test::c_strings(args);
    auto envp = tarv::test::c_strings(env);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv.data(), envp.data()), 0);
    return pid;
  };
  const pid_t ours = start({"PATH=/usr/bin:/bin", tarv::test::own_mark()});
  const pid_t theirs = start({"PATH=/usr/bin:/bin", std::string(tarv::test::kOwnerVariable) + "=1"});
  // The command line is there once the exec is done.
  const auto by = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (tarv::test::processes_with_argument("59.97").empty() && std::chrono::steady_clock::now() < by) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  EXPECT_EQ(tarv::test::processes_with_argument("59.97"), std::vector<pid_t>{ours});
  for (pid_t pid : {ours, theirs}) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
}

TEST(ProcessLookup, FindsTheFirstExecutableOnThePath) {
  tarv::test::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  tarv::test::write_file(dir / "a" / "tool", "");  // not executable: skipped
  tarv::test::write_file(dir / "b" / "tool", "");
  std::filesystem::permissions(dir / "b" / "tool", std::filesystem::perms::owner_all);
  std::string path = (dir / "a").string() + "::" + (dir / "b").string();
  auto found = tarv::platform::process::detail::find_program("tool", path, std::nullopt);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (dir / "b" / "tool").string());
  EXPECT_EQ(tarv::platform::process::detail::find_program("./x/tool", path, std::nullopt).value(), "./x/tool");
  EXPECT_EQ(tarv::platform::process::detail::find_program("", path, std::nullopt).error(), ENOENT);
  EXPECT_EQ(tarv::platform::process::detail::find_program("missing", path, std::nullopt).error(), ENOENT);
}

rlim_t soft_descriptor_limit() {
  rlimit now{};
  EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  return now.rlim_cur;
}

// Two overlapping serve calls of one process each hold the raised limit:
// the one that ends first must not put the low limit back under the
// other, whichever of them ends first.
TEST(RaisedDescriptorLimit, OverlappingHoldersKeepItRaisedUntilTheLastGoes) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(before.rlim_max - 1, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  using tarv::platform::process::RaisedDescriptorLimit;
  for (bool first_ends_first : {true, false}) {
    SCOPED_TRACE(first_ends_first ? "first ends first" : "last ends first");
    auto first = std::make_unique<RaisedDescriptorLimit>();
    EXPECT_EQ(soft_descriptor_limit(), before.rlim_max);
    auto second = std::make_unique<RaisedDescriptorLimit>();
    (first_ends_first ? first : second).reset();
    EXPECT_EQ(soft_descriptor_limit(), before.rlim_max);
    first.reset();
    second.reset();
    EXPECT_EQ(soft_descriptor_limit(), low.rlim_cur);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The upkeep thread trims on its period and a stop reaches its wait at
// once: a server's end never waits out the period.
TEST(MemoryUpkeep, TrimsOnItsPeriodAndEndsWithoutWaitingItOut) {
  using tarv::platform::process::MemoryUpkeep;
  {
    MemoryUpkeep upkeep(std::chrono::milliseconds(5));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (upkeep.trims() < 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_GE(upkeep.trims(), 2u);
  }
  const auto start = std::chrono::steady_clock::now();
  { MemoryUpkeep upkeep(std::chrono::hours(24)); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
}

}  // namespace platform_process_test
