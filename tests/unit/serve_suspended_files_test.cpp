/*
 * Tests the directory of suspended-asset records. suspended_path maps an asset name to
 * "<dir>/<name>.json" and refuses anything that is not a single file name. list_suspended and
 * list_suspended_files read every parseable ".json" record, sorted by the asset name inside the
 * record, with the file name breaking ties. remove_suspended deletes one record. Each test writes
 * files into a TempDir, calls these functions, and checks the results and the exact error text
 * that display() gives. A missing directory counts as empty for both listing and removal, but a
 * ".json" entry that cannot be read fails the whole listing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/serve/suspended_files.hpp"
#include "support/files.hpp"

namespace serve_suspended_files_test {

namespace sv = tarv::serve;
namespace fs = std::filesystem;
using tarv::test::TempDir;
using tarv::test::write_file;

namespace {

// Builds an object-form record with the three required fields; `extra` is spliced in before the
// closing brace, so it must start with a comma, e.g. record("a", ",\"execution_id\":null").
std::string record(const std::string& asset, const std::string& extra = "") {
  return R"({"asset_name":")" + asset + R"(","reason":"r","suspended_at":"2024-05-01T00:00:00+00:00")" + extra + "}";
}

// Returns the listed asset names in order; a failed listing is reported as a test failure but
// still yields an empty vector, so the caller's comparison fails instead of dereferencing an
// error.
std::vector<std::string> listed_names(const fs::path& dir) {
  auto listed = sv::list_suspended(dir);
  if (!listed) ADD_FAILURE() << listed.error().display();
  std::vector<std::string> out;
  if (listed) {
    for (const auto& info : *listed) out.push_back(info.asset_name);
  }
  return out;
}

TEST(SuspendedPath, NamesTheJsonFileAndRefusesWhatIsNoFileName) {
  // A leading dot is allowed: ".hidden" is a valid single file name and just gets ".json"
  // appended.
  EXPECT_EQ(*sv::suspended_path("/s", "orders"), fs::path("/s/orders.json"));
  EXPECT_EQ(*sv::suspended_path("/s", ".hidden"), fs::path("/s/.hidden.json"));
  // Each pair is a refused name and how the error text shows it; the NUL case is built with an
  // explicit length of 3 because a C string would end at the NUL, and the error prints it escaped.
  const std::pair<std::string, std::string> refused[] = {
      {"", ""}, {".", "."}, {"..", ".."}, {"a/b", "a/b"}, {"a\\b", "a\\b"}, {std::string("a\0b", 3), "a\\u0000b"},
  };
  for (const auto& [bad, shown] : refused) {
    auto p = sv::suspended_path("/s", bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().display(), "invalid filename: " + shown);
    // An os_code of 0 marks these as name-validation errors rather than failures reported by the
    // system.
    EXPECT_EQ(p.error().os_code, 0);
  }
}

TEST(ListSuspended, MissingDirectoryIsEmpty) {
  TempDir tmp;
  auto listed = sv::list_suspended(tmp / "suspended");
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_TRUE(listed->empty());
  // Listing must not create the directory as a side effect.
  EXPECT_FALSE(fs::exists(tmp / "suspended"));
}

TEST(ListSuspended, TakesReadableJsonRecordsSortedByTheirOwnNamesInByteOrder) {
  TempDir tmp;
  const auto dir = tmp / "suspended";
  write_file(dir / "1.json", record("b"));
  write_file(dir / "2.json", record("ab"));
  write_file(dir / "3.json", record("\xc3\xa9"));  // "é": its first byte sorts after every ASCII letter
  write_file(dir / "4.json", record("Z"));
  write_file(dir / "5.json", record("a", R"(,"execution_id":null)"));
  // The file name need not match the record: this one is listed as "named-in-b", and field order
  // and unknown fields do not matter.
  write_file(dir / "b.json", R"({"reason":"r","suspended_at":"t","asset_name":"named-in-b","other":1})");
  // Not taken: other extensions (case counts), no extension, a stray
  // temporary file, records that do not parse.
  write_file(dir / "6.JSON", record("upper"));
  write_file(dir / "7.json.bak", record("bak"));
  write_file(dir / ".json", record("dot"));
  write_file(dir / ".tarv-1-0-0123456789abcdef.tmp", record("temp"));
  write_file(dir / "empty.json", "{}");
  write_file(dir / "half.json", R"({"asset_name":"half","rea)");
  // A two-element array has no suspended_at, so it does not parse and is skipped.
  write_file(dir / "array.json", R"(["short","r"])");
  // A duplicated key counts as a record that does not parse: neither "x" nor "y" appears in the
  // listing.
  write_file(dir / "twice.json", R"({"asset_name":"x","asset_name":"y","reason":"r","suspended_at":"t"})");

  // Byte order puts uppercase "Z" before lowercase, "a" before "ab", and the name starting with a
  // byte above 0x7F last; b.json sorts by its inner name.
  EXPECT_EQ(listed_names(dir), (std::vector<std::string>{"Z", "a", "ab", "b", "named-in-b", "\xc3\xa9"}));
  auto listed = sv::list_suspended(dir);
  ASSERT_TRUE(listed);
  // Index 1 is the "a" record from 5.json, where an explicit null execution_id reads as absent.
  EXPECT_EQ((*listed)[1].execution_id, std::nullopt);
  EXPECT_EQ((*listed)[1].reason, "r");
}

TEST(ListSuspended, ArrayRecordsAndBothLayoutsRead) {
  TempDir tmp;
  const auto dir = tmp / "s";
  // The array form is positional: asset name, reason, suspended_at, then an optional execution id.
  write_file(dir / "a.json", R"(["a","halted","2024-05-01T00:00:00+00:00","x1"])");
  write_file(dir / "b.json", "{\n  \"asset_name\": \"b\",\n  \"reason\": \"halted\",\n"
                             "  \"suspended_at\": \"2024-05-01T00:00:00+00:00\"\n}");
  auto listed = sv::list_suspended(dir);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], (sv::SuspendedInfo{"a", "halted", "2024-05-01T00:00:00+00:00", "x1"}));
  // The pretty-printed object form reads the same, and a missing execution_id becomes nullopt.
  EXPECT_EQ((*listed)[1], (sv::SuspendedInfo{"b", "halted", "2024-05-01T00:00:00+00:00", std::nullopt}));
}

TEST(ListSuspended, EqualNamesComeInFileNameOrder) {
  TempDir tmp;
  const auto dir = tmp / "s";
  write_file(dir / "z.json", record("same", R"(,"execution_id":"from-z")"));
  write_file(dir / "a.json", record("same", R"(,"execution_id":"from-a")"));
  // list_suspended_files also returns each record's path; with equal asset names, a.json comes
  // before z.json although it was written second.
  auto files = sv::list_suspended_files(dir);
  ASSERT_TRUE(files) << files.error().display();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].path, dir / "a.json");
  EXPECT_EQ((*files)[0].info.execution_id, "from-a");
  EXPECT_EQ((*files)[1].path, dir / "z.json");
}

TEST(ListSuspended, AJsonEntryThatCannotBeReadFailsTheListing) {
  struct Case {
    const char* what;
    std::string expected;  // after the path of the file or directory that failed
  };
  // Each expected text is appended to the original directory path; in the last case the listing is
  // pointed at the regular file s/a.json, so the error names that file.
  for (const Case& c : {Case{"directory", "x.json: Is a directory (os error 21)"},
                        Case{"not utf-8", "x.json: stream did not contain valid UTF-8"},
                        Case{"dir is a file", "a.json: Not a directory (os error 20)"}}) {
    TempDir tmp;
    auto dir = tmp / "s";
    write_file(dir / "a.json", record("a"));
    const std::string what = c.what;
    if (what == "directory") fs::create_directories(dir / "x.json");
    // Bytes that are not valid UTF-8 fail the whole listing, unlike a record that merely does not
    // parse.
    if (what == "not utf-8") write_file(dir / "x.json", "{\"asset_name\":\"\xff\"}");
    if (what == "dir is a file") dir = dir / "a.json";
    auto listed = sv::list_suspended(dir);
    ASSERT_FALSE(listed) << what;
    EXPECT_EQ(listed.error().display(), ((tmp / "s") / c.expected).string()) << what;
  }
}

TEST(RemoveSuspended, DeletesTheFileAndAMissingOneIsFine) {
  TempDir tmp;
  const auto dir = tmp / "s";
  write_file(dir / "a.json", record("a"));
  ASSERT_TRUE(sv::remove_suspended(dir, "a"));
  EXPECT_FALSE(fs::exists(dir / "a.json"));
  // Removing again, or from a directory that does not exist, still succeeds: a missing record is
  // not an error.
  EXPECT_TRUE(sv::remove_suspended(dir, "a"));
  EXPECT_TRUE(sv::remove_suspended(tmp / "missing", "a"));

  fs::create_directories(dir / "d.json");
  auto dir_entry = sv::remove_suspended(dir, "d");
  ASSERT_FALSE(dir_entry);
  // A directory with a record's name is not removed, and its error carries only the system
  // message, without a path.
  EXPECT_EQ(dir_entry.error().display(), "Is a directory (os error 21)");
  // Names are validated with the same rule as suspended_path before anything is removed.
  EXPECT_EQ(sv::remove_suspended(dir, "../d").error().display(), "invalid filename: ../d");
  EXPECT_TRUE(fs::is_directory(dir / "d.json"));
}

}  // namespace

}  // namespace serve_suspended_files_test
