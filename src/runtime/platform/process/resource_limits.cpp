/*
 * Reads the descriptor and process limits, and raises the soft descriptor limit for as long as any
 * RaisedDescriptorLimit lives. All such objects share one counted record under a mutex: the first
 * one saves the soft limit and raises it to the hard one, and the last one to go puts it back.
 */
#include "runtime/platform/process/resource_limits.hpp"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>

namespace tarv::platform::process {

namespace {

// Unlimited becomes UINT64_MAX, so it compares above any count.
std::uint64_t as_count(rlim_t value) {
  return value == RLIM_INFINITY ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(value);
}

std::uint64_t count_open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  std::uint64_t n = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // Skipping names that start with '.' leaves out "." and "..".
  return n > 0 ? n - 1 : 0;  // the listing's own descriptor
}

// The holders of the raised limit and the soft limit found by the first.
struct RaisedLimitHolders {
  std::mutex mu;
  int holders = 0;
  std::optional<rlimit> previous;
};

RaisedLimitHolders& raised_limit_holders() {
  // Never freed, so objects destroyed during static destruction still find it.
  static RaisedLimitHolders* const value = new RaisedLimitHolders();  // never destroyed: used until exit
  return *value;
}

}  // namespace

ResourceLimits current_resource_limits() {
  ResourceLimits out;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) out.descriptor_limit = as_count(files.rlim_cur);
  out.open_descriptors = count_open_descriptors();
  rlimit processes{};
  if (::geteuid() != 0 && ::getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY) {
    out.process_limit = as_count(processes.rlim_cur);
  }
  return out;
}

RaisedDescriptorLimit::RaisedDescriptorLimit() {
  RaisedLimitHolders& h = raised_limit_holders();
  std::lock_guard lock(h.mu);
  // The count rises even when raising fails, so each destructor's decrement stays balanced.
  if (h.holders++ > 0) return;
  rlimit now{};
  // Already at the hard limit: previous stays empty, so nothing is put back.
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur == now.rlim_max) return;
  rlimit raised = now;
  raised.rlim_cur = now.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) h.previous = now;
}

RaisedDescriptorLimit::~RaisedDescriptorLimit() {
  RaisedLimitHolders& h = raised_limit_holders();
  std::lock_guard lock(h.mu);
  if (--h.holders > 0 || !h.previous) return;
  const rlimit previous = *h.previous;
  h.previous.reset();
  // Only the soft limit goes back: the hard one may have been lowered since.
  rlimit now{};
  if (::getrlimit(RLIMIT_NOFILE, &now) != 0) return;
  rlimit back = now;
  // With a saved soft limit of 1024 and the hard limit since lowered to 512, the soft limit
  // becomes 512.
  back.rlim_cur = std::min(previous.rlim_cur, now.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &back);
}

}  // namespace tarv::platform::process
