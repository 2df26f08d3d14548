#include "runtime/platform/process/memory_upkeep.hpp"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "runtime/util/env.hpp"

namespace tarv::platform::process {

namespace {

void cap_arenas() {
#if defined(__GLIBC__)
  // A cap set by the environment was read by the allocator at start-up.
  if (!env_entry("MALLOC_ARENA_MAX")) ::mallopt(M_ARENA_MAX, MemoryUpkeep::kArenaCap);
#endif
}

void hand_free_pages_back() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace

MemoryUpkeep::MemoryUpkeep(std::chrono::milliseconds period) : period_(period) {
  cap_arenas();
  thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

MemoryUpkeep::~MemoryUpkeep() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

unsigned long MemoryUpkeep::trims() const {
  std::lock_guard lock(mu_);
  return trims_;
}

void MemoryUpkeep::run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    // Wakes at once when the stop is requested.
    cv_.wait_for(lock, stop, period_, [] { return false; });
    if (stop.stop_requested()) break;
    lock.unlock();
    hand_free_pages_back();
    lock.lock();
    ++trims_;
  }
}

}  // namespace tarv::platform::process
