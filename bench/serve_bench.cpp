// One serve run over many independent assets (one controller each), each
// with one Command condition running `true` every 5 minutes, against a
// plain posix_spawn loop starting the same number of `true` processes 64
// at a time, in the same run. The server runs in a child process (this
// program again, with --serve), so that its peak resident memory and its
// reaction to SIGINT are its own. Prints:
//   start-up     "compiled" to "started controllers" (its log lines)
//   first pass   process start to the last first "evaluated" line
//   spawn loop   the plain loop, and the ratio first pass / spawn loop
//   rows         evaluations logged in evaluate_logs after the run, and
//                "failed to log evaluation" warnings
//   failures     every WARN and ERROR line of the server (an evaluation,
//                sync or lock release that failed, say)
//   exit         SIGINT to the server's exit
//   peak RSS     of the server process
//
//   bench_serve_bench [ASSETS] [ROUNDS] [--nofile N]
//
// --nofile N runs everything (the server and the spawn loop) with a soft
// and hard descriptor limit of N, as `ulimit -n N` would: the server
// cannot raise it.
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/process/memory_upkeep.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/stop_signals.hpp"
#include "runtime/trace/subscriber.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Wall = std::chrono::steady_clock;

namespace {

constexpr std::size_t kParallel = 64;
constexpr double kWaitLimitSeconds = 600;

double seconds_since(Wall::time_point t0) { return std::chrono::duration<double>(Wall::now() - t0).count(); }

// The server side: serve the workspace in the current directory.
int run_server(const char* workspace) {
  if (chdir(workspace) != 0) return 2;
  tarv::log::subscriber::init();
  const auto signals = tarv::serve::StopSignals::install();
  const tarv::platform::process::MemoryUpkeep memory_upkeep;  // as the module's serve holds it
  auto runtime = tarv::async::Runtime::create();
  if (!runtime) return 2;
  auto done = (*runtime)->block_on(
      tarv::serve::serve("resources", "target", {}, std::nullopt, std::nullopt, signals.get()));
  (*runtime)->shutdown();
  if (!done) {
    std::fprintf(stderr, "serve failed: %s\n", done.error().display().c_str());
    return 1;
  }
  return 0;
}

void write_workspace(const fs::path& dir, std::size_t assets) {
  fs::create_directories(dir / "resources");
  fs::create_directories(dir / "state");
  std::ofstream(dir / "tarv.yaml") << "tarvDir: " << (dir / "state").string() << "\n";
  std::ofstream out(dir / "resources" / "assets.yaml");
  const char* api = "apiVersion: tarv.dev/v1alpha1\n";
  for (std::size_t i = 0; i < assets; ++i) {
    const std::string n = "asset_" + std::to_string(i);
    out << "---\n" << api << "kind: Conditions\nmetadata:\n  name: " << n << "-ok\nspec:\n"
        << "- type: Command\n  name: check\n  interval: 5m\n  run:\n  - 'true'\n";
    out << "---\n" << api << "kind: Sync\nmetadata:\n  name: " << n << "-fix\nspec:\n"
        << "  run:\n    type: Command\n    args:\n      - 'true'\n";
    out << "---\n" << api << "kind: Asset\nmetadata:\n  name: " << n << "\nspec:\n"
        << "  onDrift:\n  - conditions: " << n << "-ok\n    sync: " << n << "-fix\n";
  }
}

struct ServerRun {
  double startup = -1;     // "compiled" to "started controllers"
  double first_pass = -1;  // process start to the last first evaluation
  double exit = -1;        // SIGINT to exit
  long peak_rss_kib = 0;
  std::size_t evaluated = 0;
  std::size_t log_failures = 0;
  std::size_t failures = 0;  // WARN and ERROR lines
  std::size_t failed_evaluations = 0;
  int status = -1;
};

// Reads the server's standard error line by line, with the time each
// line arrived.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; none at end of input.
  std::optional<std::string> next() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      char chunk[65536];
      ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

bool has_message(const std::string& line, const char* message) {
  // "<time>  INFO <message> <fields>"
  const std::string needle = std::string(" ") + message;
  auto at = line.find(needle);
  if (at == std::string::npos) return false;
  const std::size_t end = at + needle.size();
  return end == line.size() || line[end] == ' ';
}

std::size_t evaluate_rows(const fs::path& db) {
  sqlite3* conn = nullptr;
  std::size_t n = 0;
  if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(conn, 5000);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(conn, "SELECT count(DISTINCT asset_name) FROM evaluate_logs", -1, &stmt, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      n = static_cast<std::size_t>(sqlite3_column_int64(stmt, 0));
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(conn);
  return n;
}

ServerRun run_serve_phase(const char* self, const fs::path& workspace, std::size_t assets) {
  ServerRun run;
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  std::string ws = workspace.string();
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("--serve"), ws.data(), nullptr};
  setenv("NO_COLOR", "1", 1);
  setenv("TARV_LOG_LEVEL", "info", 1);
  pid_t pid = -1;
  const auto t0 = Wall::now();
  const int spawned = posix_spawn(&pid, self, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return run;
  }

  LineReader reader(pipe_fds[0]);
  std::optional<Wall::time_point> compiled, started;
  std::optional<Wall::time_point> sigint_at;
  while (auto line = reader.next()) {
    if (has_message(*line, "compiled")) {
      compiled = Wall::now();
    } else if (has_message(*line, "started controllers, press Ctrl-C to stop")) {
      started = Wall::now();
      if (compiled) run.startup = std::chrono::duration<double>(*started - *compiled).count();
    } else if (has_message(*line, "evaluated")) {
      if (++run.evaluated == assets) {
        run.first_pass = seconds_since(t0);
      }
    } else if (has_message(*line, "evaluation failed")) {
      ++run.failed_evaluations;
    }
    if (has_message(*line, "failed to log evaluation")) ++run.log_failures;
    const bool warned = line->find(" WARN ") != std::string::npos;
    if (warned || line->find(" ERROR ") != std::string::npos) ++run.failures;
    if ((run.failures <= 5 && (warned || line->find(" ERROR ") != std::string::npos)) ||
        line->find("serve failed") != std::string::npos) {
      std::fprintf(stderr, "server: %s\n", line->c_str());
    }
    // A failed first evaluation ends the pass for its asset too.
    const bool pass_done = run.evaluated + run.failed_evaluations >= assets && started;
    if (!sigint_at && (pass_done || seconds_since(t0) > kWaitLimitSeconds)) {
      sigint_at = Wall::now();
      kill(pid, SIGINT);
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (sigint_at) run.exit = seconds_since(*sigint_at);
  run.status = status;
  run.peak_rss_kib = usage.ru_maxrss;
  return run;
}

// `count` processes of `true`, at most `parallel` at once.
double run_spawn_loop(std::size_t count, std::size_t parallel) {
  char program[] = "true";
  char* argv[] = {program, nullptr};
  std::size_t running = 0;
  const auto t0 = Wall::now();
  for (std::size_t i = 0; i < count; ++i) {
    if (running == parallel) {
      int status = 0;
      while (waitpid(-1, &status, 0) < 0 && errno == EINTR) {
      }
      --running;
    }
    pid_t pid = -1;
    if (posix_spawnp(&pid, program, nullptr, nullptr, argv, environ) != 0) {
      std::fprintf(stderr, "posix_spawnp failed\n");
      std::exit(1);
    }
    ++running;
  }
  while (running > 0) {
    int status = 0;
    if (waitpid(-1, &status, 0) >= 0) --running;
  }
  return seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return run_server(argv[2]);
  std::vector<const char*> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--nofile") == 0 && i + 1 < argc) {
      const rlim_t n = std::strtoul(argv[++i], nullptr, 10);
      const rlimit limit{n, n};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        std::perror("setrlimit");
        return 2;
      }
    } else {
      positional.push_back(argv[i]);
    }
  }
  const std::size_t assets = positional.size() > 0 ? std::strtoul(positional[0], nullptr, 10) : 10000;
  const int rounds = positional.size() > 1 ? std::atoi(positional[1]) : 1;
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  const std::string self = fs::canonical("/proc/self/exe").string();

  for (int round = 0; round < rounds; ++round) {
    char tmpl[] = "/tmp/serve-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    write_workspace(dir, assets);
    const ServerRun run = run_serve_phase(self.c_str(), dir, assets);
    const std::size_t rows = evaluate_rows(dir / "state" / "logs.db");
    const double loop = run_spawn_loop(assets, kParallel);
    std::printf(
        "assets %zu (descriptors %llu/%llu): start-up %.3f s, first pass %.3f s, spawn loop %.3f s, ratio %.2f, "
        "rows %zu of %zu (log failures %zu), failed evaluations %zu, failures %zu, exit %.3f s, peak RSS %.1f MiB, "
        "status %d\n",
        assets, static_cast<unsigned long long>(files.rlim_cur), static_cast<unsigned long long>(files.rlim_max),
        run.startup, run.first_pass, loop, run.first_pass / loop, rows, assets, run.log_failures,
        run.failed_evaluations, run.failures, run.exit, static_cast<double>(run.peak_rss_kib) / 1024.0, run.status);
    std::fflush(stdout);
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return 0;
}
