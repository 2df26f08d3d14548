/*
 * Tracks the keys that are currently failing in a mutex-guarded set. Its size is mirrored in an
 * atomic, so a success while nothing fails skips the lock.
 */
#include "runtime/serve/write_spells.hpp"

namespace tarv::serve {

bool WriteSpells::failed(const std::string& key) {
  std::lock_guard lock(mu_);
  if (!failing_.insert(key).second) return false;
  failing_count_.store(failing_.size(), std::memory_order_release);
  return true;
}

bool WriteSpells::succeeded(const std::string& key) {
  if (failing_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  if (failing_.erase(key) == 0) return false;
  failing_count_.store(failing_.size(), std::memory_order_release);
  return true;
}

}  // namespace tarv::serve
