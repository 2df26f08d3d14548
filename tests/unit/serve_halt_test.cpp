/*
 * Tests serve::halt and serve::resume on suspension records. Halt writes a record, with its reason
 * and one shared time stamp, for each compiled asset of a target whose suspension path has nothing
 * that counts as an earlier halt; it skips whatever it cannot read and names the failures in one
 * storage error once the rest are done. Resume deletes the records of exactly named assets, in the
 * order given and once each, or deletes every record the listing yields. Helpers open a
 * LocalSuspendedStore on the state directory for each call; MemorySuspendedStore is used to make
 * reads fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/config/tarv_dir.hpp"
#include "runtime/platform/time/clock.hpp"
#include "runtime/serve/halt.hpp"
#include "runtime/serve/suspended_files.hpp"
#include "runtime/storage/local_suspended_store.hpp"
#include "support/compiled_target.hpp"
#include "support/files.hpp"
#include "support/memory_suspended_store.hpp"

namespace serve_halt_test {

namespace sv = tarv::serve;
namespace t = tarv::platform::time;
namespace fs = std::filesystem;
using tarv::config::TarvDir;
using tarv::test::read_file;
using tarv::test::TempDir;
using tarv::test::write_file;
using Names = std::vector<std::string>;

namespace {

// Every asset has no conditions and no sync spec; only their names matter to halt.
void write_target(const fs::path& target, const Names& names) {
  std::vector<tarv::compile::ResolvedAsset> assets;
  for (const auto& n : names) assets.push_back(tarv::test::resolved_asset(n, {}, std::nullopt));
  tarv::test::write_target(target, assets);
}

// The exact bytes of a halt record: two-space indent, fields in this order, no execution id and no
// trailing newline.
std::string pretty(const std::string& asset, const std::string& reason, const std::string& at) {
  return "{\n  \"asset_name\": \"" + asset + "\",\n  \"reason\": \"" + reason + "\",\n  \"suspended_at\": \"" + at +
         "\"\n}";
}

// ASSERT inside a void helper ends only the helper, and the failure is still recorded.
void suspend(const TarvDir& state, sv::SuspendedInfo info) {
  tarv::storage::LocalSuspendedStore store(state.suspended_dir());
  ASSERT_TRUE(store.write(info));
}

// halt and resume on the state directory's local suspension store.
tarv::Expected<Names, sv::ServeError> halt(const fs::path& target, const std::string& reason, const TarvDir& state) {
  // A new store for each call; no state is kept between calls except the files.
  tarv::storage::LocalSuspendedStore store(state.suspended_dir());
  return sv::halt(target, reason, store);
}

tarv::Expected<Names, tarv::IoError> resume(const Names& names, const TarvDir& state) {
  tarv::storage::LocalSuspendedStore store(state.suspended_dir());
  return sv::resume(names, store);
}

// A listing failure is reported as a test failure, and the names listed so far are returned, none
// on failure.
Names listed_names(const TarvDir& state) {
  auto listed = sv::list_suspended(state.suspended_dir());
  if (!listed) ADD_FAILURE() << listed.error().display();
  Names out;
  if (listed) {
    for (const auto& info : *listed) out.push_back(info.asset_name);
  }
  return out;
}

// The names of the records listed, `damaged` (which the listing cannot
// read) moved aside for it.
Names listed_names_except(const TarvDir& state, const fs::path& damaged) {
  // The unreadable entry is moved beside the suspended directory for the listing and moved back,
  // so later checks see it unchanged.
  const fs::path aside = state.suspended_dir().parent_path() / "aside";
  fs::rename(damaged, aside);
  Names out = listed_names(state);
  fs::rename(aside, damaged);
  return out;
}

// ---- halt ----

// A suspension the server made is lifted by the server at the asset's
// next Ready evaluation: the halt writes its own record over it, so that
// the halt holds until it is resumed. A halt's record stays as it is.
TEST(Halt, SuspendsEveryAssetNotHaltedYetAndLeavesEarlierHaltsAlone) {
  TempDir tmp;
  write_target(tmp / "target", {"c", "a", "b", "d", "e"});
  const TarvDir state(tmp / "state");
  // "b" and "d" carry server-made reasons and get rewritten; "e" counts as an earlier halt and
  // stays byte for byte.
  suspend(state, {"b", "3 consecutive sync failures", "2024-01-01T00:00:00+00:00", "x1"});
  suspend(state, {"d", "degradation after sync: ready conditions 2 \xE2\x86\x92 1", "2024-01-01T00:00:00+00:00", {}});
  suspend(state, {"e", "deploy freeze", "2024-01-01T00:00:00+00:00", {}});
  // Saved to prove that e.json is never rewritten.
  const std::string halted_file = read_file(state.suspended_dir() / "e.json");

  // The fake clock fixes the stamp that every record of this call gets.
  t::FakeClock clock(t::from_epoch_seconds(1700000000));
  auto halted = halt(tmp / "target", "manual halt", state);
  ASSERT_TRUE(halted) << halted.error().display();
  // The names come back sorted, not in the target's order c, a, b, d, e.
  EXPECT_EQ(*halted, (Names{"a", "b", "c", "d"}));
  // One time stamp for the whole call, no execution id, pretty layout.
  for (const char* name : {"a", "b", "c", "d"})
    EXPECT_EQ(read_file(state.suspended_dir() / (std::string(name) + ".json")),
              pretty(name, "manual halt", "2023-11-14T22:13:20+00:00"));
  EXPECT_EQ(read_file(state.suspended_dir() / "e.json"), halted_file);

  // A second call finds everything halted and changes nothing.
  clock.set_epoch_seconds(1800000000);
  auto again = halt(tmp / "target", "another reason", state);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(read_file(state.suspended_dir() / "a.json"), pretty("a", "manual halt", "2023-11-14T22:13:20+00:00"));
  EXPECT_EQ(read_file(state.suspended_dir() / "e.json"), halted_file);
}

TEST(Halt, AnythingAtTheAssetsPathCountsAsSuspended) {
  TempDir tmp;
  write_target(tmp / "target", {"a", "b"});
  const TarvDir state(tmp / "state");
  // Content that is no record still counts as suspended and is left as it is.
  write_file(state.suspended_dir() / "a.json", "not a record");
  auto halted = halt(tmp / "target", "why", state);
  ASSERT_TRUE(halted) << halted.error().display();
  EXPECT_EQ(*halted, (Names{"b"}));
  EXPECT_EQ(read_file(state.suspended_dir() / "a.json"), "not a record");
}

// Whatever stands at an asset's path that is no record the server could
// read holds the asset for a server (it counts anything there): it stays
// as it is, and the assets after it are halted.
TEST(Halt, WhatIsNoReadableRecordHoldsItsAssetAndTheOthersAreHalted) {
  // Each case leaves something at b.json that the store cannot read as a record.
  const std::vector<std::pair<std::string, std::function<void(const fs::path&)>>> cases = {
      {"garbage", [](const fs::path& p) { write_file(p, "not a record"); }},
      {"not UTF-8",
       [](const fs::path& p) {
         write_file(p, "{\"asset_name\":\"b\",\"reason\":\"\xff\xfe\",\"suspended_at\":\"2024-01-01T00:00:00+00:00\"}");
       }},
      {"directory", [](const fs::path& p) { write_file(p / "inside", "x"); }},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
      {"oversized",
       [](const fs::path& p) {
         write_file(p, "");
         // One byte past 64 MiB: 64 << 20 = 67108864, plus 1.
         fs::resize_file(p, (std::uintmax_t{64} << 20) + 1);
       }},
  };
  for (const auto& [what, damage] : cases) {
    SCOPED_TRACE(what);
    TempDir tmp;
    write_target(tmp / "target", {"a", "b", "c"});
    const TarvDir state(tmp / "state");
    fs::create_directories(state.suspended_dir());
    const fs::path b = state.suspended_dir() / "b.json";
    damage(b);
    // The entry's type is kept to check that halt neither replaced nor removed it.
    const auto type = fs::symlink_status(b).type();
    auto halted = halt(tmp / "target", "manual halt", state);
    ASSERT_TRUE(halted) << halted.error().display();
    EXPECT_EQ(*halted, (Names{"a", "c"}));
    // With b moved aside, the listing shows only the two records halt wrote.
    EXPECT_EQ(listed_names_except(state, b), (Names{"a", "c"}));
    EXPECT_EQ(fs::symlink_status(b).type(), type);
    // The second call finds all three held.
    auto again = halt(tmp / "target", "manual halt", state);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_TRUE(again->empty());
  }
}

// A record that cannot be read may be the server's own, which it would
// lift: the asset is not left out silently but named in the error, once
// every other asset is halted.
TEST(Halt, ARecordThatCannotBeReadIsNamedOnceTheOthersAreHalted) {
  TempDir tmp;
  write_target(tmp / "target", {"a", "b"});
  // The in-memory store records writes in records; fail_read makes its reads fail with "store
  // refused".
  tarv::test::MemorySuspendedStore store;
  // A server-made record, with an execution id, that the failing read hides from halt.
  store.records["a"] = sv::SuspendedInfo{"a", "3 consecutive sync failures", "t", "e1"};
  store.fail_read = true;
  auto halted = sv::halt(tmp / "target", "manual halt", store);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().code, sv::ServeError::Code::Storage);
  // The error names only "a"; "b" was still halted.
  EXPECT_EQ(halted.error().display(), "storage error: could not halt a: I/O error: store refused");
  EXPECT_EQ(store.records.size(), 2u);
  // The server's record for "a" was not overwritten.
  EXPECT_EQ(store.records.at("a").reason, "3 consecutive sync failures");
  EXPECT_EQ(store.records.at("b").reason, "manual halt");
}

TEST(Halt, NoCompiledAssetWritesNothing) {
  TempDir tmp;
  // A target with no compiled assets.
  write_target(tmp / "target", {});
  const TarvDir state(tmp / "state");
  auto halted = halt(tmp / "target", "manual halt", state);
  ASSERT_TRUE(halted) << halted.error().display();
  EXPECT_TRUE(halted->empty());
  // Nothing was written, so the state directory is never created.
  EXPECT_FALSE(fs::exists(tmp / "state"));
}

TEST(Halt, ATargetWithoutGraphOrAssetsIsACompileError) {
  TempDir tmp;
  write_target(tmp / "no-graph", {"a"});
  // The three targets lack graph.json, the assets directory, or everything.
  fs::remove(tmp / "no-graph" / "graph.json");
  write_target(tmp / "no-assets", {"a"});
  fs::remove_all(tmp / "no-assets" / "assets");
  for (const auto& [target, named] : {std::pair{"no-graph", "graph.json"}, std::pair{"no-assets", "assets"},
                                      std::pair{"missing", "graph.json"}}) {
    auto halted = halt(tmp / target, "manual halt", TarvDir(tmp / "state"));
    ASSERT_FALSE(halted) << target;
    EXPECT_EQ(halted.error().code, sv::ServeError::Code::Compile) << target;
    // The missing target is reported by its graph.json path, like the one that only lacks
    // graph.json.
    EXPECT_EQ(halted.error().display(), "compile error: failed to read assets directory: " +
                                            (tmp / target / named).string() + ": No such file or directory (os error 2)")
        << target;
  }
  EXPECT_FALSE(fs::exists(tmp / "state"));
}

TEST(Halt, AnAssetThatCannotBeCheckedIsNamedOnceTheOthersAreHalted) {
  TempDir tmp;
  write_target(tmp / "target", {"a", "d"});
  // A compiled file whose name can never be a suspension file name.
  write_file(tmp / "target" / "assets" / "b\\c.yaml", "");
  const TarvDir state(tmp / "state");
  auto halted = halt(tmp / "target", "manual halt", state);
  ASSERT_FALSE(halted);
  EXPECT_EQ(halted.error().code, sv::ServeError::Code::Storage);
  EXPECT_EQ(halted.error().display(), "storage error: could not halt b\\c: invalid filename: b\\c");
  // "a" and "d" are halted despite the refused name between them.
  EXPECT_EQ(listed_names(state), (Names{"a", "d"}));

  // A later call finds the others halted and changes nothing.
  fs::remove(tmp / "target" / "assets" / "b\\c.yaml");
  auto rest = halt(tmp / "target", "another reason", state);
  ASSERT_TRUE(rest) << rest.error().display();
  EXPECT_TRUE(rest->empty());
  EXPECT_EQ(listed_names(state), (Names{"a", "d"}));
}

// Every asset is tried; the error names them all and gives the first
// failure, which names its path.
TEST(Halt, AStoreThatCannotBeReachedNamesEveryAsset) {
  TempDir tmp;
  write_target(tmp / "target", {"a", "b"});
  // A regular file where the suspended directory belongs makes every write fail.
  write_file(tmp / "state" / "suspended", "a file where the directory belongs");
  auto halted = halt(tmp / "target", "manual halt", TarvDir(tmp / "state"));
  ASSERT_FALSE(halted);
  // The error lists every asset, then only the first failure with its path.
  EXPECT_EQ(halted.error().display(), "storage error: could not halt a, b: I/O error: " +
                                          (tmp / "state" / "suspended" / "a.json").string() +
                                          ": Not a directory (os error 20)");
}

// ---- resume ----

class Resume : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each Resume test starts with halt records for a, b and c.
    for (const char* name : {"a", "b", "c"}) suspend(state, {name, "manual halt", "2024-05-01T00:00:00+00:00", {}});
  }
  TempDir tmp;
  // Declared after tmp, so tmp is built first and state can take its path.
  TarvDir state{tmp / "state"};
};

TEST_F(Resume, NamedLiftsThoseWithARecordInTheGivenOrderOnce) {
  // "unknown" has no record and is skipped; the second "a" lifts nothing more.
  auto resumed = resume({"c", "unknown", "a", "a"}, state);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(*resumed, (Names{"c", "a"}));
  EXPECT_EQ(listed_names(state), (Names{"b"}));
}

TEST_F(Resume, NamesAreExactNotSelectors) {
  // Prefixes, suffixes and tag forms match no record.
  auto resumed = resume({"+b", "b+", "tag:x"}, state);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(resumed->empty());
  EXPECT_EQ(listed_names(state), (Names{"a", "b", "c"}));
}

TEST_F(Resume, ARefusedNameEndsTheCallAfterWhatCameBefore) {
  // "b" is lifted before "x/c" is refused; "c" is never reached.
  auto resumed = resume({"b", "x/c", "c"}, state);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), "invalid filename: x/c");
  EXPECT_EQ(listed_names(state), (Names{"a", "c"}));
}

TEST_F(Resume, ADeletionTheFileSystemRefusesIsReported) {
  // A directory at d.json makes the deletion fail.
  fs::create_directories(state.suspended_dir() / "d.json");
  auto resumed = resume({"a", "d"}, state);
  ASSERT_FALSE(resumed);
  // The error is the OS message only, without a path.
  EXPECT_EQ(resumed.error().display(), "Is a directory (os error 21)");
  // Removed so that the listing can be read again.
  fs::remove(state.suspended_dir() / "d.json");
  EXPECT_EQ(listed_names(state), (Names{"b", "c"}));
}

TEST_F(Resume, WithoutNamesLiftsEveryListedSuspension) {
  // A record filed under another name is listed under its own name and
  // lifted with its file; a file that holds no record is not listed and
  // stays.
  write_file(state.suspended_dir() / "x.json",
             R"({"asset_name":"b","reason":"r","suspended_at":"2024-05-01T00:00:00+00:00"})");
  // "{" holds no record, so the listing skips it.
  write_file(state.suspended_dir() / "broken.json", "{");
  auto resumed = resume({}, state);
  ASSERT_TRUE(resumed) << resumed.error().display();
  // The record in x.json is listed as "b", and its file is deleted with it.
  EXPECT_EQ(*resumed, (Names{"a", "b", "c"}));
  EXPECT_TRUE(listed_names(state).empty());
  EXPECT_FALSE(fs::exists(state.suspended_dir() / "x.json"));
  EXPECT_TRUE(fs::exists(state.suspended_dir() / "broken.json"));

  // Nothing listable remains, and broken.json still gives no name.
  auto again = resume({}, state);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->empty());
}

TEST_F(Resume, WithoutNamesAnUnreadableListingRemovesNothing) {
  // A directory among the records makes the listing fail before anything is deleted.
  fs::create_directories(state.suspended_dir() / "z.json");
  auto resumed = resume({}, state);
  ASSERT_FALSE(resumed);
  EXPECT_EQ(resumed.error().display(), (state.suspended_dir() / "z.json").string() + ": Is a directory (os error 21)");
  fs::remove(state.suspended_dir() / "z.json");
  // All three records are still there.
  EXPECT_EQ(listed_names(state), (Names{"a", "b", "c"}));
}

TEST(ResumeAll, AMissingDirectoryLiftsNothing) {
  TempDir tmp;
  // No suspended directory at all.
  auto resumed = resume({}, TarvDir(tmp / "state"));
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_TRUE(resumed->empty());
  // Resume does not create the state directory.
  EXPECT_FALSE(fs::exists(tmp / "state"));
}

}  // namespace

}  // namespace serve_halt_test
