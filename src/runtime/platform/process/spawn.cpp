#include "runtime/platform/process/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/util/env.hpp"

namespace tarv::platform::process::detail {

namespace {

// Closes a descriptor at the end of its scope unless released.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

ProcessError spawn_error(const Command& c, int err) {
  return ProcessError{ProcessError::Code::Spawn, c.program, err, std::strerror(err)};
}

// Frees posix_spawn's attribute and file-action objects on every path.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  bool actions_ok = false;
  bool attr_ok = false;
  ~SpawnSetup() {
    if (actions_ok) posix_spawn_file_actions_destroy(&actions);
    if (attr_ok) posix_spawnattr_destroy(&attr);
  }
};

bool env_key_matches(const char* entry, std::string_view key) {
  return std::strncmp(entry, key.data(), key.size()) == 0 && entry[key.size()] == '=';
}

// This process's environment with the command's variables added; later
// entries of `extra` win over earlier ones.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<std::string> out;
  for (auto& e : env_snapshot()) {
    bool replaced = false;
    for (const auto& [k, v] : extra) {
      if (env_key_matches(e.c_str(), k)) {
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(std::move(e));
  }
  for (std::size_t i = 0; i < extra.size(); ++i) {
    bool later = false;
    for (std::size_t j = i + 1; j < extra.size(); ++j) later = later || extra[j].first == extra[i].first;
    if (!later) out.push_back(extra[i].first + "=" + extra[i].second);
  }
  return out;
}

std::string search_path_of(const Command& c) {
  for (auto it = c.env.rbegin(); it != c.env.rend(); ++it) {
    if (it->first == "PATH") return it->second;
  }
  if (auto p = env_entry("PATH")) return *p;
  return "/bin:/usr/bin";
}

// Wires one output stream of the child.
int wire_output(posix_spawn_file_actions_t* fa, Stdio mode, int target, std::optional<Pipe>& pipe_out) {
  switch (mode) {
    case Stdio::Inherit:
      return 0;
    case Stdio::Null:
      return posix_spawn_file_actions_addopen(fa, target, "/dev/null", O_WRONLY, 0);
    case Stdio::Capture: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      pipe_out.emplace();
      pipe_out->read.reset(fds[0]);
      pipe_out->write.reset(fds[1]);
      return posix_spawn_file_actions_adddup2(fa, fds[1], target);
    }
  }
  return EINVAL;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ProcessError refused(const Command& c, std::string message) {
  std::string shown = c.program;
  for (char& ch : shown)
    if (ch == '\0') ch = '?';
  return ProcessError{ProcessError::Code::Spawn, shown, EINVAL, std::move(message)};
}

// A NUL byte would cut a text short on its way into the child (another
// program or other arguments would run than the caller asked for), and an
// environment name that is empty or holds '=' would define some other
// variable: such commands never start.
Expected<void, ProcessError> check_command(const Command& c) {
  if (holds_nul(c.program)) return fail(refused(c, "the program name holds a NUL byte"));
  for (std::size_t i = 0; i < c.args.size(); ++i) {
    if (holds_nul(c.args[i])) return fail(refused(c, "argument " + std::to_string(i + 1) + " holds a NUL byte"));
  }
  if (c.cwd && holds_nul(c.cwd->native())) return fail(refused(c, "the working directory holds a NUL byte"));
  for (const auto& [name, value] : c.env) {
    if (name.empty()) return fail(refused(c, "an environment variable has an empty name"));
    if (holds_nul(name)) return fail(refused(c, "an environment variable name holds a NUL byte"));
    if (name.find('=') != std::string::npos) {
      return fail(refused(c, "environment variable name '" + name + "' holds '='"));
    }
    if (holds_nul(value)) return fail(refused(c, "environment variable '" + name + "' holds a NUL byte"));
  }
  return {};
}

}  // namespace

Expected<std::string, int> find_program(std::string_view program, std::string_view search_path,
                                        const std::optional<std::filesystem::path>& cwd) {
  if (program.empty()) return fail(ENOENT);
  if (program.find('/') != std::string_view::npos) return std::string(program);
  bool denied = false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = search_path.find(':', start);
    std::string_view dir = search_path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
    if (cwd && base.is_relative()) base = *cwd / base;
    std::string candidate = (base / program).string();
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      denied = true;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return fail(denied ? EACCES : ENOENT);
}

bool child_status_discarded() {
  struct sigaction current {};
  if (::sigaction(SIGCHLD, nullptr, &current) != 0) return false;
  const bool handled = (current.sa_flags & SA_SIGINFO) != 0;
  return (!handled && current.sa_handler == SIG_IGN) || (current.sa_flags & SA_NOCLDWAIT) != 0;
}

ProcessError status_unreadable(std::string program, bool started) {
  // The message names the program itself, so that callers that quote
  // only the message (after their own words) still say which one.
  std::string message = "'" + program + "' ";
  message += started ? "ended, but its exit status could not be read: this process ignores SIGCHLD"
                     : "was not started: this process ignores SIGCHLD, so its exit status could not be read";
  message += " (the system then discards every child's exit status); start the process with SIGCHLD at its default action";
  return ProcessError{ProcessError::Code::StatusUnreadable, std::move(program), 0, std::move(message)};
}

Expected<Spawned, ProcessError> spawn_child(const Command& c) {
  TARV_TRY(check_command(c));
  // A command whose outcome could not be known is not run at all.
  if (child_status_discarded()) return fail(status_unreadable(c.program, false));
  if (c.stdin_mode == Stdio::Capture) {
    return fail(ProcessError{ProcessError::Code::Spawn, c.program, EINVAL, "standard input cannot be captured"});
  }
  if (c.cwd) {
    struct stat st;
    if (::stat(c.cwd->c_str(), &st) != 0) {
      int err = errno;
      return fail(ProcessError{ProcessError::Code::Spawn, c.program, err,
                               "working directory " + c.cwd->string() + ": " + std::strerror(err)});
    }
    if (!S_ISDIR(st.st_mode)) {
      return fail(ProcessError{ProcessError::Code::Spawn, c.program, ENOTDIR,
                               "working directory " + c.cwd->string() + ": " + std::strerror(ENOTDIR)});
    }
  }

  auto resolved = find_program(c.program, search_path_of(c), c.cwd);
  if (!resolved) return fail(spawn_error(c, resolved.error()));

  SpawnSetup setup;
  if (int e = posix_spawn_file_actions_init(&setup.actions)) return fail(spawn_error(c, e));
  setup.actions_ok = true;
  if (int e = posix_spawnattr_init(&setup.attr)) return fail(spawn_error(c, e));
  setup.attr_ok = true;

  // The Python host ignores SIGPIPE and SIGXFSZ and ignored dispositions
  // survive exec: give the child the defaults back, and an empty mask.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigset_t empty;
  sigemptyset(&empty);
  if (int e = posix_spawnattr_setsigdefault(&setup.attr, &defaults)) return fail(spawn_error(c, e));
  if (int e = posix_spawnattr_setsigmask(&setup.attr, &empty)) return fail(spawn_error(c, e));
  // The child leads a process group of its own, so that stopping it also
  // stops whatever it started (a shell's commands, say).
  if (int e = posix_spawnattr_setpgroup(&setup.attr, 0)) return fail(spawn_error(c, e));
  if (int e = posix_spawnattr_setflags(&setup.attr,
                                       POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP)) {
    return fail(spawn_error(c, e));
  }

  posix_spawn_file_actions_t* fa = &setup.actions;
  if (c.stdin_mode == Stdio::Null) {
    if (int e = posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0)) return fail(spawn_error(c, e));
  }
  std::optional<Pipe> out_pipe, err_pipe;
  if (int e = wire_output(fa, c.stdout_mode, 1, out_pipe)) return fail(spawn_error(c, e));
  if (int e = wire_output(fa, c.stderr_mode, 2, err_pipe)) return fail(spawn_error(c, e));
  // Descriptors some library opened without O_CLOEXEC stay out of the child.
  if (int e = posix_spawn_file_actions_addclosefrom_np(fa, 3)) return fail(spawn_error(c, e));
  if (c.cwd) {
    if (int e = posix_spawn_file_actions_addchdir_np(fa, c.cwd->c_str())) return fail(spawn_error(c, e));
  }

  std::vector<char*> argv;
  argv.reserve(c.args.size() + 2);
  argv.push_back(const_cast<char*>(c.program.c_str()));
  for (const auto& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // A copy, also without extra variables: the child reads its
  // environment after the call has begun, when another thread may be
  // changing this process's.
  std::vector<std::string> env_storage = merged_environment(c.env);
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, resolved->c_str(), fa, &setup.attr, argv.data(), envp.data())) {
    return fail(spawn_error(c, e));
  }
  // The child holds the write ends now.
  if (out_pipe) out_pipe->write.reset();
  if (err_pipe) err_pipe->write.reset();

  // Until it is reaped the pid cannot be reused, so the pidfd is sure to
  // name our child. Only the system reaps it before we do, and only once
  // this process has begun to ignore SIGCHLD and the child has ended: its
  // status is lost then, and the pid (and with it the group) may belong
  // to another process already, so nothing is signalled.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    if (err == ESRCH && child_status_discarded()) return fail(status_unreadable(c.program, true));
    ::kill(-pid, SIGKILL);
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return fail(ProcessError{ProcessError::Code::Wait, c.program, err, std::strerror(err)});
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);

  Spawned s;
  s.pid = pid;
  s.pidfd = pidfd;
  if (out_pipe) s.stdout_fd = out_pipe->read.release();
  if (err_pipe) s.stderr_fd = err_pipe->read.release();
  return s;
}

}  // namespace tarv::platform::process::detail
