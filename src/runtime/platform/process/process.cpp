#include "runtime/platform/process/process.hpp"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <variant>

#include "runtime/async/runtime.hpp"
#include "runtime/async/strand.hpp"
#include "runtime/platform/process/capture.hpp"
#include "runtime/platform/process/spawn.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::platform::process {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

std::string ExitStatus::display() const {
  if (exited) return "exit status: " + std::to_string(code);
  std::string s = "signal: " + std::to_string(signal);
  if (const char* abbrev = ::sigabbrev_np(signal)) s += std::string(" (SIG") + abbrev + ")";
  if (core_dumped) s += " (core dumped)";
  return s;
}

std::string ProcessError::display() const {
  switch (code) {
    case Code::Spawn:
      return "failed to start '" + program + "': " + message;
    case Code::Wait:
      return "failed to wait for '" + program + "': " + message;
    case Code::TimedOut:
    case Code::Stopped:
    case Code::TooLarge:
      return "'" + program + "' " + message;
    case Code::StatusUnreadable:
      return message;
  }
  return message;
}

namespace {

// One running child and what the runner gathered from it so far. Each of
// the three concurrent waits touches only its own members.
struct Child {
  Child(asio::any_io_executor ex, const detail::Spawned& s, const Command& c)
      : pid(s.pid),
        pidfd(ex, s.pidfd),
        out(ex),
        err(ex),
        out_data(c.stdout_bound ? detail::CaptureBuffer::bounded(*c.stdout_bound) : detail::CaptureBuffer(c.capture_limit)),
        err_data(c.capture_limit) {
    if (s.stdout_fd >= 0) out.assign(s.stdout_fd);
    if (s.stderr_fd >= 0) err.assign(s.stderr_fd);
  }
  // Whatever way the run ends (cancellation, time-out, an exception, a
  // destroyed coroutine frame), the child does not outlive it.
  ~Child() { kill_and_reap(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reaps the child when it has ended; true once there is nothing more to
  // wait for (reaped, or waiting failed).
  bool try_reap() {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    if (r < 0) {
      wait_errno = errno;
      reaped = true;  // nothing of ours is left to reap
      return true;
    }
    raw_status = status;
    reaped = true;
    return true;
  }

  // The child leads its own group: the signal reaches what it started too.
  // Never once it is reaped: its pid may belong to another process then.
  void kill_group() {
    if (reaped) return;
    if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  }

  void kill_and_reap() {
    if (reaped) return;
    kill_group();
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    reaped = true;
    killed = true;
  }

  pid_t pid;
  bool reaped = false;
  bool killed = false;
  int raw_status = 0;
  int wait_errno = 0;
  asio::posix::stream_descriptor pidfd;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
  detail::CaptureBuffer out_data;
  detail::CaptureBuffer err_data;
  error_code out_ec;
  error_code err_ec;
  error_code pidfd_ec;
  bool out_over_bound = false;
};

// Adds bytes read from a captured stream to what is kept of it. When
// memory runs out, the stream fails with ENOMEM and the child's group is
// killed, so that nothing is left writing into a pipe no one reads;
// false then. Past standard output's bound the group is killed too (and
// the run fails with TooLarge); false as well.
bool keep(Child& child, int which, std::string_view bytes) {
  try {
    if ((which == 1 ? child.out_data : child.err_data).append(bytes)) return true;
    child.out_over_bound = true;
    child.kill_group();
    return false;
  } catch (const std::bad_alloc&) {
    (which == 1 ? child.out_ec : child.err_ec) = make_error_code(boost::system::errc::not_enough_memory);
    child.kill_group();
    return false;
  }
}

// Reads one captured stream to its end. `which` is 1 for standard output,
// 2 for standard error.
async::Task<void> drain(std::shared_ptr<Child> child, int which) {
  asio::posix::stream_descriptor& sd = which == 1 ? child->out : child->err;
  error_code& failure = which == 1 ? child->out_ec : child->err_ec;
  if (!sd.is_open()) co_return;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    auto [ec, n] = co_await sd.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (!keep(*child, which, std::string_view(buf.data(), n))) co_return;
    if (ec) {
      // Cancelled: the run was, or the child exited and reading stops.
      if (ec != asio::error::eof && ec != asio::error::operation_aborted) failure = ec;
      co_return;
    }
  }
}

// Takes what a captured stream holds now, without waiting, and closes
// it. Bounded: whatever keeps writing into it is not followed.
void read_available(Child& child, int which) {
  asio::posix::stream_descriptor& sd = which == 1 ? child.out : child.err;
  if (!sd.is_open()) return;
  error_code ec;
  sd.non_blocking(true, ec);
  std::array<char, 64 * 1024> buf;
  for (int i = 0; i < 16 && !ec; ++i) {
    std::size_t n = sd.read_some(asio::buffer(buf), ec);
    if (!keep(child, which, std::string_view(buf.data(), n))) break;
  }
  sd.close(ec);
}

// Waits until the child has ended and reaps it.
async::Task<void> await_exit(std::shared_ptr<Child> child) {
  for (;;) {
    auto [ec] = co_await child->pidfd.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // Cancelled: the run was, or reading ended first and the exit is
      // awaited again.
      if (ec != asio::error::operation_aborted) child->pidfd_ec = ec;
      co_return;
    }
    if (child->try_reap()) co_return;
  }
}

async::Task<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// How long captured streams are still read after the child has exited,
// when something else holds them open.
constexpr std::chrono::milliseconds kReadAfterExit{1000};

async::Task<void> drain_both(std::shared_ptr<Child> child) { co_await (drain(child, 1) && drain(child, 2)); }

async::Task<void> exit_then_linger(std::shared_ptr<Child> child) {
  co_await await_exit(child);
  if (!child->reaped) co_return;  // waiting failed
  co_await sleep_for(kReadAfterExit);
}

// Until the child has exited and its streams are read: to their end of
// file, or, when that does not come soon after the exit, as far as they
// hold data by then.
async::Task<void> collect(std::shared_ptr<Child> child) {
  if (!child->out.is_open() && !child->err.is_open()) {
    co_await await_exit(child);
    co_return;
  }
  auto first = co_await (drain_both(child) || exit_then_linger(child));
  if (first.index() == 0) {
    if (!child->reaped) co_await await_exit(child);
    co_return;
  }
  read_available(*child, 1);
  read_available(*child, 2);
}

ExitStatus exit_status_of(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.exited = true;
    s.code = WEXITSTATUS(raw);
  } else {
    s.exited = false;
    s.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
    s.core_dumped = WIFSIGNALED(raw) && WCOREDUMP(raw);
  }
  return s;
}

ProcessError wait_error(const Command& c, int err) {
  return ProcessError{ProcessError::Code::Wait, c.program, err, std::strerror(err)};
}

ProcessError out_of_memory(const Command& c, std::string_view what_happened) {
  return ProcessError{ProcessError::Code::Wait, c.program, ENOMEM,
                      "out of memory for its output" + std::string(what_happened)};
}

// A captured stream's failure; a stream that ran out of memory says so.
ProcessError read_error(const Command& c, const error_code& ec) {
  if (ec == boost::system::errc::not_enough_memory) return out_of_memory(c, "; the process was killed");
  return wait_error(c, ec.value());
}

}  // namespace

std::string tool_error_text(std::string_view captured) {
  while (!captured.empty() && (captured.back() == '\n' || captured.back() == '\r')) captured.remove_suffix(1);
  return util::lossy_utf8(captured);
}

std::string captured_text(std::string_view bytes, CaptureCut cut) {
  if (cut.bytes == 0) return util::lossy_utf8(bytes);
  std::string text = util::lossy_utf8(bytes.substr(0, cut.at));
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += "[... " + std::to_string(cut.bytes) + " bytes cut ...]\n";
  text += util::lossy_utf8(bytes.substr(cut.at));
  return text;
}

async::Task<Expected<ProcessOutput, ProcessError>> run(Command command) {
  // A run cancelled before it starts starts nothing: a cancellation that
  // came before the waits were set up would not reach them.
  asio::cancellation_state before = co_await asio::this_coro::cancellation_state;
  if (before.cancelled() != asio::cancellation_type::none) {
    throw boost::system::system_error(asio::error::operation_aborted, "process run cancelled");
  }
  auto ex = co_await asio::this_coro::executor;
  // The waits below race each other: they must share a strand. A caller
  // on bare workers has this run moved onto one (where it comes back here).
  if (!async::is_task_strand(ex)) co_return co_await async::on_strand(run(std::move(command)));
  auto spawned = detail::spawn_child(command);
  if (!spawned) co_return fail(std::move(spawned).error());
  auto child = std::make_shared<Child>(ex, *spawned, command);

  bool timed_out = false;
  if (command.timeout) {
    auto winner = co_await (collect(child) || sleep_for(*command.timeout));
    timed_out = winner.index() == 1;
  } else {
    co_await collect(child);
  }

  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) {
    child->kill_and_reap();
    throw boost::system::system_error(asio::error::operation_aborted, "process run cancelled");
  }
  if (timed_out) {
    child->kill_and_reap();
    co_return fail(ProcessError{ProcessError::Code::TimedOut, command.program, 0,
                                "timed out after " + std::to_string(command.timeout->count()) + " ms"});
  }
  if (child->pidfd_ec) {
    child->kill_and_reap();
    co_return fail(wait_error(command, child->pidfd_ec.value()));
  }
  if (child->out_over_bound) {
    child->kill_and_reap();
    co_return fail(ProcessError{ProcessError::Code::TooLarge, command.program, 0,
                                "wrote more than " + std::to_string(*command.stdout_bound) +
                                    " bytes to standard output; it was killed"});
  }
  if (child->wait_errno == ECHILD && detail::child_status_discarded()) {
    co_return fail(detail::status_unreadable(command.program, true));
  }
  if (child->wait_errno) co_return fail(wait_error(command, child->wait_errno));
  if (child->out_ec) co_return fail(read_error(command, child->out_ec));
  if (child->err_ec) co_return fail(read_error(command, child->err_ec));

  ProcessOutput output;
  output.status = exit_status_of(child->raw_status);
  bool kept = true;
  try {
    output.stdout_data = child->out_data.take(output.stdout_cut);
    output.stderr_data = child->err_data.take(output.stderr_cut);
  } catch (const std::bad_alloc&) {
    kept = false;
  }
  if (!kept) co_return fail(out_of_memory(command, ""));
  co_return output;
}

namespace {

// use_future needs a default-constructible result.
async::Task<std::optional<Expected<ProcessOutput, ProcessError>>> run_to_optional(Command command) {
  auto r = co_await run(std::move(command));
  co_return std::optional<Expected<ProcessOutput, ProcessError>>(std::move(r));
}

}  // namespace

namespace {

constexpr std::chrono::milliseconds kStopCheckPeriod{100};

// Polls the stop check on the loop's thread until the run ends; cancels
// the run once the check says so.
struct StopPoller {
  asio::steady_timer timer;
  asio::cancellation_signal signal;
  const std::function<bool()>* check = nullptr;
  bool done = false;
  bool stopped = false;

  void arm() {
    timer.expires_after(kStopCheckPeriod);
    timer.async_wait([this](error_code ec) { on_tick(ec); });
  }
  void on_tick(error_code ec) {
    if (ec || done) return;
    if ((*check)()) {
      stopped = true;
      signal.emit(asio::cancellation_type::terminal);
      return;
    }
    arm();
  }
};

struct BlockingRunEnd {
  StopPoller* poller;
  std::optional<Expected<ProcessOutput, ProcessError>>* result;
  std::exception_ptr* error;
  void operator()(std::exception_ptr e, std::optional<Expected<ProcessOutput, ProcessError>> r) {
    *error = e;
    *result = std::move(r);
    poller->done = true;
    poller->timer.cancel();
  }
};

}  // namespace

Expected<ProcessOutput, ProcessError> run_blocking(Command command) {
  asio::io_context ctx;
  const std::string program = command.program;
  const std::function<bool()>* stop_check = async::this_thread_stop_check();
  if (!stop_check) {
    auto result = asio::co_spawn(ctx, run_to_optional(std::move(command)), asio::use_future);
    ctx.run();
    return std::move(*result.get());
  }
  StopPoller poller{asio::steady_timer(ctx), {}, stop_check};
  std::optional<Expected<ProcessOutput, ProcessError>> result;
  std::exception_ptr error;
  asio::co_spawn(ctx, run_to_optional(std::move(command)),
                 asio::bind_cancellation_slot(poller.signal.slot(), BlockingRunEnd{&poller, &result, &error}));
  poller.arm();
  ctx.run();
  if (poller.stopped) return fail(ProcessError{ProcessError::Code::Stopped, program, 0, "was stopped"});
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

}  // namespace tarv::platform::process
