/*
 * Keeps one pointer per thread to the innermost scope's check. Each scope saves the previous
 * pointer, installs its own combined check and puts the previous one back when destroyed, so
 * scopes must end in reverse order of creation.
 */
#include "runtime/async/stop_check.hpp"

#include <utility>

namespace tarv::async {

namespace {
thread_local const std::function<bool()>* innermost_stop_check = nullptr;
}  // namespace

StopCheckScope::StopCheckScope(std::function<bool()> should_stop) : previous_(innermost_stop_check) {
  if (!previous_ || !*previous_) {
    check_ = std::move(should_stop);
  } else if (!should_stop) {
    check_ = *previous_;
  } else {
    // The outer check is asked too: its scope outlives this one.
    check_ = [own = std::move(should_stop), outer = previous_] { return own() || (*outer)(); };
  }
  innermost_stop_check = &check_;
}

StopCheckScope::~StopCheckScope() { innermost_stop_check = previous_; }

const std::function<bool()>* this_thread_stop_check() {
  // An empty function installed by a scope counts as no check at all.
  if (!innermost_stop_check || !*innermost_stop_check) return nullptr;
  return innermost_stop_check;
}

}  // namespace tarv::async
