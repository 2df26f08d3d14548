// The stop check of the calling thread, for blocking work (a child
// process waited for, an HTTP request, a nested wait on the runtime):
// while a StopCheckScope lives, such work on that thread asks its check
// about every 100 ms and, once it says stop, ends early with its own
// "stopped" error. The check runs on the thread that made the scope.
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

// The innermost check of the calling thread's scopes, or nullptr.
const std::function<bool()>* this_thread_stop_check();

}  // namespace tarv::async
