// What the operating system lets this process hold at once: open
// descriptors and processes, and raising the soft descriptor limit for
// the length of a long-running server.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <optional>

namespace tarv::platform::process {

struct ResourceLimits {
  // The soft RLIMIT_NOFILE (UINT64_MAX when unlimited).
  std::uint64_t descriptor_limit = 0;
  // Descriptors this process holds open now.
  std::uint64_t open_descriptors = 0;
  // The soft RLIMIT_NPROC when it applies to this process: none when it is
  // unlimited or the process runs as root (whom the kernel exempts).
  std::optional<std::uint64_t> process_limit;
};

// The limits as they stand now (the descriptor count is a listing of
// /proc/self/fd; 0 when that cannot be read).
ResourceLimits current_resource_limits();

// While it lives, the soft descriptor limit is the hard one (servers
// commonly raise it: many login sessions and service managers leave the
// soft limit at 1,024); the previous soft limit is put back when it goes.
// Children started meanwhile inherit the raised limit. When raising fails
// nothing changes and nothing is put back. Several objects may live at
// once (overlapping calls of one process): the first one raises the limit
// and saves the previous one, the last one to go puts it back, in
// whatever order they go.
class RaisedDescriptorLimit {
 public:
  RaisedDescriptorLimit();
  ~RaisedDescriptorLimit();
  RaisedDescriptorLimit(const RaisedDescriptorLimit&) = delete;
  RaisedDescriptorLimit& operator=(const RaisedDescriptorLimit&) = delete;
};

}  // namespace tarv::platform::process
