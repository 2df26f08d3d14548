// Blocking on a runtime without deafening the interpreter to Ctrl-C.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "interface/py/py.hpp"
#include "runtime/async/stop.hpp"
#include "runtime/platform/process/process.hpp"
#include "runtime/util/internal_failure.hpp"

namespace tarv::py {

// Runs `task` on `runtime` and blocks the calling (interpreter) thread
// until it ends. The call holds the interpreter's lock, so Python's own
// signal handlers would run only afterwards: pending signals are checked
// about every 100 ms instead. When a handler raises (KeyboardInterrupt
// for Ctrl-C), the task is cancelled, which kills and reaps the child
// processes it started, and nullopt is returned with that exception set.
template <class T>
std::optional<T> block_on_interruptible(async::Runtime& runtime, async::Task<T> task) {
  auto stop = std::make_shared<async::StopSource>();
  bool raised = false;
  std::function<bool()> check = [&raised] {
    raised = PyErr_CheckSignals() < 0;
    return raised;
  };
  std::optional<T> result = async::block_on_until_stopped(runtime, std::move(task), stop, check);
  if (raised) return std::nullopt;
  if (!result) throw InternalFailure("a call was stopped without an interrupt");
  return result;
}

// Runs blocking `f` on the calling (interpreter) thread. A child process
// it waits for leads a process group of its own and so no longer gets
// the terminal's Ctrl-C: pending signals are checked about every 100 ms
// instead, and when a handler raises, the child's group is killed and
// nullopt is returned with that exception set.
template <class F>
auto run_interruptible(F f) -> std::optional<decltype(f())> {
  bool raised = false;
  const platform::process::StopCheckScope stoppable([&raised] {
    raised = raised || PyErr_CheckSignals() < 0;
    return raised;
  });
  auto result = f();
  if (raised) return std::nullopt;
  return result;
}

}  // namespace tarv::py
