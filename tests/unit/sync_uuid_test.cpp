/*
 * Checks execution ids: format_uuid lays a clock value, a counter and a thread hash out as a
 * version-4-shaped UUID, generate_uuid reads the current clock, and thread_hash tells threads
 * apart.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "runtime/platform/time/clock.hpp"
#include "runtime/sync/uuid.hpp"

namespace sync_uuid_test {

using namespace tarv::sync;
namespace ptime = tarv::platform::time;

namespace {

// Dashes at 8, 13, 18 and 23, the version nibble 4, a variant nibble of 8 to b, lowercase hex
// only, and the last three digits repeating the three after the version nibble.
void expect_shape(const std::string& id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-') << id;
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
  EXPECT_EQ(id.substr(33), id.substr(15, 3)) << id;
  for (char c : id) EXPECT_TRUE(c == '-' || (std::isxdigit(static_cast<unsigned char>(c)) && !std::isupper(c))) << id;
}

}  // namespace

TEST(SyncUuid, GroupsComeFromClockCounterAndThread) {
  // With counter and thread hash zero, the clock fills every group: the low 32 bits give 89abcdef,
  // the next 16 give 4567, the low 12 bits follow the version 4, and the low 48 bits make the last
  // group.
  EXPECT_EQ(format_uuid(0x0123456789abcdefULL, 0, 0), "89abcdef-4567-4def-9abc-456789abcdef");
  // The counter and the thread hash only reach the last three groups.
  EXPECT_EQ(format_uuid(0x0123456789abcdefULL, 0x0123456789abcdefULL, 0), "89abcdef-4567-4000-8000-000000000000");
  // An all-ones thread hash sets every free bit of the last three groups: fff after the 4, bfff
  // for the variant group, and all f's at the end.
  EXPECT_EQ(format_uuid(0, 0, 0xffffffffffffffffULL), "00000000-0000-4fff-bfff-ffffffffffff");
}

TEST(SyncUuid, BackToBackIdsDifferOnAStoppedClock) {
  ptime::FakeClock clock(ptime::from_epoch_seconds(1700000000));
  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = generate_uuid();
    expect_shape(id);
    // Groups 1 and 2 are the clock alone.
    const uint64_t t = 1700000000ULL * 1000000000ULL;
    char clock_part[16];
    std::snprintf(clock_part, sizeof clock_part, "%08llx-%04llx", static_cast<unsigned long long>(t & 0xffffffffULL),
                  static_cast<unsigned long long>((t >> 32) & 0xffffULL));
    EXPECT_EQ(id.substr(0, 13), clock_part);
    ids.insert(std::move(id));
  }
  // The clock never moves, yet all 100 ids differ.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(SyncUuid, ClockBeforeTheEpochGivesZeroClockGroups) {
  ptime::FakeClock clock(ptime::from_epoch_seconds(-5));
  const std::string id = generate_uuid();
  expect_shape(id);
  // A time before the epoch gives zeros in groups 1 and 2.
  EXPECT_EQ(id.substr(0, 13), "00000000-0000");
}

TEST(SyncUuid, ThreadsHashDifferently) {
  const uint64_t here = thread_hash();
  EXPECT_EQ(thread_hash(), here);
  uint64_t there = 0;
  std::thread([&] { there = thread_hash(); }).join();
  // Another thread gets a different hash, while one thread gets the same hash on every call.
  EXPECT_NE(there, here);
}

}  // namespace sync_uuid_test
