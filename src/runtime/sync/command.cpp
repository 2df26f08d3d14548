/*
 * Runs one stage's step as a child process and turns its exit status and captured output into a
 * StageResult, timed from before the spawn to after the wait; process failures are mapped onto
 * SyncError codes.
 */
#include "runtime/sync/command.hpp"

#include <cerrno>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/process/process.hpp"
#include "runtime/platform/time/rfc3339.hpp"

namespace tarv::sync {

namespace process = platform::process;

namespace {

IoError out_of_memory() { return IoError{ENOMEM, "out of memory for the stage's output"}; }

}  // namespace

async::Task<Expected<StageResult, SyncError>> execute_step(Stage stage, kind::SyncStep step) {
  StageResult result;
  result.stage = stage;
  result.started_at = platform::time::now_rfc3339();
  // With empty args there is no program to run, so this fails as Spawn before any process is
  // attempted.
  if (step.args.empty()) {
    co_return fail(SyncError(SyncError::Code::Spawn,
                             "the " + std::string(stage_text(stage)) + " stage has no program (empty args)"));
  }
  process::Command command;
  command.program = step.args.front();
  command.args.assign(step.args.begin() + 1, step.args.end());
  command.env.assign(step.env.begin(), step.env.end());
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Capture;
  command.stderr_mode = process::Stdio::Capture;
  command.capture_limit = kStageOutputLimit;
  auto output = co_await process::run(std::move(command));
  if (!output) {
    const auto& e = output.error();
    if (e.code == process::ProcessError::Code::Spawn) {
      co_return fail(SyncError(SyncError::Code::Spawn, step.args.front() + ": " + e.message));
    }
    // Keeps the OS error number when the process layer gave one; otherwise the error's display
    // text becomes an Io error.
    co_return fail(SyncError(e.os_error != 0 ? IoError{e.os_error, e.message} : IoError::other(e.display())));
  }
  result.finished_at = platform::time::now_rfc3339();
  result.exit_code = output->status.code_or_minus_one();
  bool kept = true;
  try {
    result.stdout_text = process::captured_text(output->stdout_data, output->stdout_cut);
    result.stderr_text = process::captured_text(output->stderr_data, output->stderr_cut);
  } catch (const std::bad_alloc&) {
    kept = false;
  }
  if (!kept) co_return fail(SyncError(out_of_memory()));
  // Args are moved in only after every failure path, so an error result never leaves the step half
  // emptied.
  result.args = std::move(step.args);
  co_return result;
}

}  // namespace tarv::sync
