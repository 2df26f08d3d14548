#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

#include "runtime/platform/process/resource_limits.hpp"
#include "runtime/serve/task_slots.hpp"

namespace serve_task_slots_test {

namespace sv = tarv::serve;
using tarv::platform::process::ResourceLimits;

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();

struct Case {
  const char* label;
  ResourceLimits limits;
  std::size_t slots;
};

TEST(TaskSlotBound, LeavesRoomForTheRestAndNeverStopsTheServer) {
  const Case cases[] = {
      {"a soft limit of 256", {256, 20, std::nullopt}, 28},
      {"the usual 1,024", {1024, 20, std::nullopt}, 156},
      {"no room left still runs one at a time", {64, 60, std::nullopt}, 1},
      {"an unreadable descriptor count", {256, 0, std::nullopt}, 32},
      {"unlimited descriptors", {kUnlimited, 20, std::nullopt}, sv::kMostTasks},
      {"a process limit takes half", {1024, 20, 100}, 50},
      {"a process limit of one", {1024, 20, 1}, 1},
  };
  for (const auto& c : cases) {
    const std::size_t slots = sv::task_slot_bound(c.limits);
    EXPECT_EQ(slots, c.slots) << c.label;
    if (c.slots > 1 && c.limits.descriptor_limit != kUnlimited) {
      EXPECT_LE(c.limits.open_descriptors + sv::kReservedDescriptors + slots * sv::kDescriptorsPerTask,
                c.limits.descriptor_limit)
          << c.label;
    }
  }
}

}  // namespace serve_task_slots_test
