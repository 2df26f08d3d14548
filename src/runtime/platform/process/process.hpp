// The one child-process runner of the engine.
//
// A child is started with posix_spawn (never fork: the process is
// multi-threaded), without a shell: `program` is looked up on the search
// path like execvp does when it holds no slash. In the child SIGPIPE and
// SIGXFSZ are back at their default action (the Python host ignores them)
// and the signal mask is empty; every descriptor but the three standard
// ones is closed. A command whose program, arguments, working directory
// or environment hold a NUL byte, or that names an environment variable
// that is empty or holds '=', is refused (Spawn, EINVAL) before anything
// starts.
//
// The parent waits without blocking a runtime thread: the exit is watched
// through a pidfd and captured streams are read concurrently and in full,
// so a child filling one pipe while writing the other never stalls.
//
// Every child leads a process group of its own. A run that is cancelled
// (an Asio cancellation slot fires, for instance the losing side of
// `a || b`) or whose time-out passes kills the child's whole group with
// SIGKILL and reaps the child before returning: neither the child nor
// what it started outlives a run unobserved, and none is left a zombie.
// A cancelled run ends with the usual Asio cancellation
// (boost::system::system_error carrying operation_aborted), so an
// abandoned caller writes nothing. Being in a group of its own, a child
// no longer gets the terminal's Ctrl-C: its caller stops it.
//
// A captured stream is read on to its end whatever its size; with a
// capture limit only the stream's first and last bytes are kept, so the
// runner's memory stays bounded however much the child writes. A bound on
// standard output ends the run instead: once the child writes more, its
// group is killed and the run fails (TooLarge). When
// memory for a captured stream runs out, the child's group is killed and
// the run fails (Wait, ENOMEM) rather than leave the child blocked on a
// full pipe.
//
// A child that exits on its own ends the run once its captured streams
// reach end of file, or at most about a second after its exit when
// something it left running still holds them open: what is in the pipes
// by then is kept, and the processes left behind are left alone.
//
// A process whose SIGCHLD is ignored (SIG_IGN, or SA_NOCLDWAIT; a daemon
// may pass that on through exec) has its children reaped by the system,
// exit status and all: nothing could tell how a child ended. Such a
// process starts no child (StatusUnreadable) rather than run a command
// whose outcome is lost; the runner never changes the disposition, which
// belongs to the host. One that starts ignoring SIGCHLD while a child runs
// fails that run the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/async/awaitable.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::platform::process {

// What a standard stream of the child is connected to.
enum class Stdio {
  Null,     // the null device
  Inherit,  // the same stream as this process
  Capture,  // a pipe read in full by the runner (output streams only)
};

struct Command {
  // The program: a path when it holds a '/', else a name looked up in the
  // PATH of the child's environment (extra `env` included).
  std::string program;
  // Arguments after the program name (argv[1..]); each is passed as is.
  std::vector<std::string> args;
  // Working directory of the child; absent means this process's.
  std::optional<std::filesystem::path> cwd;
  // Variables added to (or replacing those of) this process's environment.
  std::vector<std::pair<std::string, std::string>> env;
  Stdio stdin_mode = Stdio::Null;  // Capture is not allowed here
  Stdio stdout_mode = Stdio::Capture;
  Stdio stderr_mode = Stdio::Capture;
  // After this long the child is killed and the run fails with TimedOut.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept of each captured stream: its first limit/2 bytes and its
  // last limit - limit/2, the bytes between them counted and dropped
  // (ProcessOutput's cuts). Absent: every byte is kept.
  std::optional<std::size_t> capture_limit;
  // Bytes of standard output the caller takes (in place of capture_limit
  // there): once the child writes more, its group is killed and the run
  // fails with TooLarge. Memory is taken as the output comes, never more
  // than about the bytes written and a little.
  std::optional<std::size_t> stdout_bound;
};

// How the child ended: with an exit status or by a signal.
struct ExitStatus {
  bool exited = true;  // false: ended by a signal
  int code = 0;        // exit status, when exited
  int signal = 0;      // signal number, when not exited
  bool core_dumped = false;

  bool success() const { return exited && code == 0; }
  // The exit code, or -1 when the child ended by a signal.
  int code_or_minus_one() const { return exited ? code : -1; }
  // "exit status: 3", or "signal: 9 (SIGKILL)" (with " (core dumped)").
  std::string display() const;
};

// Where a capture limit left bytes of a stream out: the stream was the
// kept data's first `at` bytes, then `bytes` dropped bytes, then the rest
// of the kept data. Zero bytes: nothing was dropped (and `at` is 0).
struct CaptureCut {
  std::size_t at = 0;
  std::uint64_t bytes = 0;
  bool operator==(const CaptureCut&) const = default;
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;  // raw bytes; empty unless captured
  std::string stderr_data;
  CaptureCut stdout_cut;  // see Command::capture_limit
  CaptureCut stderr_cut;
};

// A tool's captured output as the text of an error: decoded as UTF-8 with
// ill-formed sequences replaced, without the line breaks at its end (a
// tool ends its message with one, which would leave an empty line after a
// log line or a message that wraps it). Line breaks inside it stay.
std::string tool_error_text(std::string_view captured);

// A stream's captured bytes as text (decoded as UTF-8 with ill-formed
// sequences replaced). Where a capture limit dropped bytes, one line
// between the kept parts says how many.
std::string captured_text(std::string_view bytes, CaptureCut cut);

struct ProcessError {
  enum class Code {
    Spawn,     // the child could not be started (not found, not executable, bad cwd...)
    Wait,      // waiting for it or reading its output failed
    TimedOut,  // the time-out passed; the child was killed and reaped
    Stopped,   // the thread's stop check asked for it (run_blocking); killed and reaped
    TooLarge,  // standard output passed its bound; killed and reaped
    StatusUnreadable,  // this process ignores SIGCHLD: not started, or its status was lost
  };
  Code code = Code::Spawn;
  std::string program;  // as given in the command
  int os_error = 0;     // errno, for Spawn and Wait
  std::string message;  // the operating system's text (strerror), or a description

  // "failed to start 'p': No such file or directory",
  // "failed to wait for 'p': ...", "'p' timed out after 1500 ms",
  // "'p' was stopped", "'p' wrote more than 100 bytes to standard
  // output; it was killed", "'p' was not started: this process ignores
  // SIGCHLD, ...".
  std::string display() const;
};

// Runs the command to completion on the awaiting coroutine's executor.
async::Task<Expected<ProcessOutput, ProcessError>> run(Command command);

// The same for plain callers: runs on a private event loop in the calling
// thread and blocks until the child has ended. Never call it on a worker
// of a runtime (use `run` there); a blocking-pool thread is fine. Under a
// StopCheckScope of the calling thread it ends early, with Stopped.
Expected<ProcessOutput, ProcessError> run_blocking(Command command);

// The calling thread's stop check (see async/stop_check.hpp): once it
// says stop, a blocking run kills its child's group, reaps the child and
// fails with Stopped.
using async::StopCheckScope;

// Captured bytes are raw: decode them with util/utf8.hpp (lossy_utf8).

}  // namespace tarv::platform::process
