#include "runtime/serve/task_slots.hpp"

#include <algorithm>
#include <string>

#include "runtime/serve/serve_run.hpp"
#include "runtime/trace/event.hpp"

namespace tarv::serve {

std::size_t task_slot_bound(const platform::process::ResourceLimits& limits) {
  const std::uint64_t taken = limits.open_descriptors + kReservedDescriptors;
  std::uint64_t bound = limits.descriptor_limit > taken ? (limits.descriptor_limit - taken) / kDescriptorsPerTask : 0;
  if (limits.process_limit) bound = std::min<std::uint64_t>(bound, *limits.process_limit / 2);
  bound = std::min<std::uint64_t>(bound, kMostTasks);
  return static_cast<std::size_t>(std::max<std::uint64_t>(bound, 1));
}

std::shared_ptr<async::Semaphore> make_task_slots() {
  const std::size_t slots = task_slot_bound(platform::process::current_resource_limits());
  log::info(kServeTarget, "bounded concurrent evaluations and syncs", {{"slots", std::to_string(slots)}});
  return async::Semaphore::create(slots);
}

}  // namespace tarv::serve
