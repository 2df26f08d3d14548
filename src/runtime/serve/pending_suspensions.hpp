// The assets a controller has suspended whose records are not stored yet,
// as its sync tasks see them: a sync that reaches its stages while its
// asset's suspension waits for its record gives up as for a stored one.
// The controller's state machine keeps the set; the tasks only ask, from
// any thread.
#pragma once

#include <mutex>
#include <string>
#include <unordered_set>

namespace tarv::serve {

class PendingSuspensions {
 public:
  void hold(const std::string& asset) {
    const std::lock_guard lock(mutex_);
    assets_.insert(asset);
  }
  void release(const std::string& asset) {
    const std::lock_guard lock(mutex_);
    assets_.erase(asset);
  }
  bool holds(const std::string& asset) const {
    const std::lock_guard lock(mutex_);
    return assets_.count(asset) != 0;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> assets_;
};

}  // namespace tarv::serve
