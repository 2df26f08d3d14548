// The stop check of the calling thread, for blocking work (a child
// process waited for, an HTTP request, a nested wait on the runtime):
// while a StopCheckScope lives, such work on that thread asks its check
// about every 100 ms and, once it says stop, ends early with its own
// "stopped" error. The check runs on the thread that made the scope.
// Scopes nest: an inner scope adds its check to those of the outer ones
// (the blocking pool's own stop, say), so work says stop when any of
// them does.
#pragma once

#include <functional>

namespace tarv::async {

class StopCheckScope {
 public:
  explicit StopCheckScope(std::function<bool()> should_stop);
  ~StopCheckScope();
  StopCheckScope(const StopCheckScope&) = delete;
  StopCheckScope& operator=(const StopCheckScope&) = delete;

 private:
  std::function<bool()> check_;
  const std::function<bool()>* previous_;
};

// The check of the calling thread's scopes (the innermost one with the
// outer ones it joins), or nullptr when the thread has none.
const std::function<bool()>* this_thread_stop_check();

}  // namespace tarv::async
