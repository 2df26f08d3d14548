#include "runtime/serve/write_spells.hpp"

namespace tarv::serve {

bool WriteSpells::failed(const std::filesystem::path& dir) {
  std::lock_guard lock(mu_);
  if (!failing_.insert(dir.string()).second) return false;
  failing_count_.store(failing_.size(), std::memory_order_release);
  return true;
}

bool WriteSpells::succeeded(const std::filesystem::path& dir) {
  if (failing_count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  if (failing_.erase(dir.string()) == 0) return false;
  failing_count_.store(failing_.size(), std::memory_order_release);
  return true;
}

}  // namespace tarv::serve
