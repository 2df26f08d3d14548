/*
 * Runs a command condition as a child process, with no shell, and maps its outcome either to a
 * condition status or to an EvaluateError.
 */
#include "runtime/evaluate/command.hpp"

#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/platform/process/process.hpp"

namespace tarv::evaluate {

namespace process = platform::process;

async::Task<Expected<ConditionStatus, EvaluateError>> evaluate_command(
    std::vector<std::string> run, std::unordered_map<std::string, std::string> env) {
  // An empty run list has no program to start, so it fails before any Command is built.
  if (run.empty()) co_return fail(EvaluateError::command("command condition has an empty 'run' list"));
  process::Command command;
  command.program = run.front();
  command.args.assign(run.begin() + 1, run.end());
  command.env.assign(env.begin(), env.end());
  // Children lead a group of their own, in the background: reading the
  // terminal would stop them for good (SIGTTIN).
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Inherit;
  command.stderr_mode = process::Stdio::Inherit;
  auto output = co_await process::run(std::move(command));
  if (!output) {
    const auto& e = output.error();
    // A spawn failure gets the program name in its message; other process errors pass through with
    // their own display text.
    if (e.code == process::ProcessError::Code::Spawn) {
      co_return fail(EvaluateError::command("failed to spawn '" + run.front() + "': " + e.message));
    }
    co_return fail(EvaluateError::command(e.display()));
  }
  const auto& status = output->status;
  if (status.success()) co_return ConditionStatus::ready();
  // A child ended by a signal has no exit code, so the word "signal" takes its place, e.g. "'psql'
  // exited with code signal".
  std::string code = status.exited ? std::to_string(status.code) : "signal";
  co_return ConditionStatus::drifted("'" + run.front() + "' exited with code " + code);
}

}  // namespace tarv::evaluate
