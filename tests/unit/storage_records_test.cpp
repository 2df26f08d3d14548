/*
 * Checks the storage record types by building values directly and comparing exact strings: which
 * file names validation refuses and how its error shows them, the display texts of StorageError,
 * the LockInfo expiry rule against a given time and against the process clock, and the JSON forms
 * and readers of LockInfo, ConditionCacheEntry and SuspendedInfo. Reader failures are checked down
 * to the text, including the line and column the reader reports, so a change in a message or a
 * parse position fails these tests.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "runtime/platform/time/clock.hpp"
#include "runtime/storage/suspended.hpp"
#include "runtime/storage/condition_cache_entry.hpp"
#include "runtime/storage/error.hpp"
#include "runtime/storage/lock_info.hpp"
#include "runtime/storage/validate_filename.hpp"

namespace storage_records_test {

namespace st = tarv::storage;
namespace sv = tarv::serve;
namespace ev = tarv::evaluate;
namespace t = tarv::platform::time;

namespace {

// The error keeps the name as given and shows it as messages show names:
// control and bidi characters escaped.
TEST(ValidateFilename, RefusesPathLikeNamesOnly) {
  // Each refused name paired with how display() shows it; the NUL case is built with an explicit
  // length of 3, since a plain literal would end at the NUL.
  const std::pair<std::string, std::string> refused[] = {
      {"", ""}, {".", "."}, {"..", ".."}, {"a/b", "a/b"}, {"a\\b", "a\\b"}, {"/", "/"},
      {std::string("a\0b", 3), "a\\u0000b"}, {"x/\u202ey", "x/\\u202ey"},
  };
  for (const auto& [bad, shown] : refused) {
    auto r = st::validate_filename(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, st::StorageError::Code::InvalidFilename);
    // The message holds the name unchanged; only display() escapes it.
    EXPECT_EQ(r.error().message, bad);
    EXPECT_EQ(r.error().display(), "invalid filename: " + shown);
  }
  // Dots are refused only as the whole name "." or ".."; leading dots, runs of dots, spaces and
  // non-ASCII letters pass.
  for (std::string good : {"...", ".hidden", "a.b", "my asset", "données", "a..b"})
    EXPECT_TRUE(st::validate_filename(good)) << good;
}

TEST(StorageError, DisplayTexts) {
  // An errno error shows the system's text and the number, here 2 for ENOENT.
  EXPECT_EQ(st::StorageError::from_io(tarv::IoError::from_errno(ENOENT)).display(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(st::StorageError::from_io(tarv::IoError::other("bucket said no")).display(), "I/O error: bucket said no");
  EXPECT_EQ(st::StorageError::serde(tarv::platform::json::Error{"missing field `x`", {1, 2}}).display(),
            "failed to serialize/deserialize: missing field `x` at line 1 column 2");
}

// The rule the cases trace: a lock is expired only when now is past acquired + ttl, e.g. 100 + 10
// is still held at 110 and expired at 111, and a TTL of 0 is held for second 100 and expired from
// 101.
TEST(LockInfo, ExpiresStrictlyAfterItsLastSecond) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t acquired, ttl;
    std::optional<std::uint64_t> now;
    bool expired;
  };
  // The max - 5 + 10 and 1 + max cases overflow a u64; they must still read as not expired, so the
  // sum may not wrap; a missing now (before the epoch) is never expired.
  const Case cases[] = {
      {100, 10, 110, false}, {100, 10, 111, true},   {100, 0, 100, false},       {100, 0, 101, true},
      {max - 5, 10, max, false}, {1, max, max, false}, {0, 60, 1700000000, true}, {0, 2000000000, 1700000000, false},
      {100, 10, std::nullopt, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ((st::LockInfo{"e", c.acquired, c.ttl}.is_expired_at(c.now)), c.expired)
        << c.acquired << "+" << c.ttl << " at " << (c.now ? std::to_string(*c.now) : "before epoch");
}

TEST(LockInfo, ReadsTheProcessClock) {
  // While this FakeClock lives, the test expects is_expired() to use its time.
  t::FakeClock clock(t::from_epoch_seconds(110));
  st::LockInfo lock{"e", 100, 10};
  EXPECT_FALSE(lock.is_expired());
  clock.set_epoch_seconds(111);
  EXPECT_TRUE(lock.is_expired());
  // A clock before the epoch counts as not expired, like the missing now above.
  clock.set_epoch_seconds(-5);
  EXPECT_FALSE(lock.is_expired());
}

TEST(LockInfo, JsonForms) {
  st::LockInfo lock{"e1", 1700000000, 3600};
  // The compact form has no spaces and keeps the field order execution_id, acquired_at_epoch_secs,
  // ttl_secs.
  EXPECT_EQ(*st::to_compact_json(lock), R"({"execution_id":"e1","acquired_at_epoch_secs":1700000000,"ttl_secs":3600})");
  EXPECT_EQ(*st::to_pretty_json(lock),
            "{\n  \"execution_id\": \"e1\",\n  \"acquired_at_epoch_secs\": 1700000000,\n  \"ttl_secs\": 3600\n}");
  // The reader accepts any field order, unknown fields and whitespace around the object.
  auto back = st::read_lock_info(" {\"ttl_secs\": 3600, \"extra\": [true],\n \"execution_id\": \"e1\", "
                                 "\"acquired_at_epoch_secs\": 1700000000} \n");
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, lock);
}

TEST(LockInfo, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Each text fails at a fixed place and the whole message, position included, must match.
  const std::vector<Case> cases = {
      {R"({"execution_id":"e","acquired_at_epoch_secs":1})", "missing field `ttl_secs` at line 1 column 47"},
      {R"({"execution_id":"e","acquired_at_epoch_secs":-1,"ttl_secs":1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 47"},
      {R"({"execution_id":"e","acquired_at_epoch_secs":1.5,"ttl_secs":1})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 48"},
      {R"({"execution_id":"e","execution_id":"f","acquired_at_epoch_secs":1,"ttl_secs":1})",
       "duplicate field `execution_id` at line 1 column 34"},
      {R"({"execution_id":"e","acquired_at_epoch_secs":1,"ttl_secs":1}x)",
       "syntax error while parsing value - invalid literal; last read: '1}x'; expected end of input at line 1 column 61"},
      {R"([])", "invalid length 0, expected struct LockInfo with 3 elements at line 1 column 2"},
      {R"(true)", "invalid type: boolean `true`, expected struct LockInfo at line 1 column 4"},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = st::read_lock_info(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

TEST(ConditionCacheEntry, PrettyFormAndReader) {
  // The cached result uses camelCase names (conditionName, status.state) while cached_at stays
  // snake_case, as the exact text below shows.
  st::ConditionCacheEntry entry{ev::ConditionResult{"c", "SQL", ev::ConditionStatus::drifted("no")},
                                "2024-05-01T12:30:00.250+00:00"};
  const std::string text = *st::to_pretty_json(entry);
  EXPECT_EQ(text,
            "{\n"
            "  \"result\": {\n"
            "    \"conditionName\": \"c\",\n"
            "    \"conditionType\": \"SQL\",\n"
            "    \"status\": {\n"
            "      \"state\": \"drifted\",\n"
            "      \"reason\": \"no\"\n"
            "    }\n"
            "  },\n"
            "  \"cached_at\": \"2024-05-01T12:30:00.250+00:00\"\n"
            "}");
  // The pretty text reads back to an equal entry.
  EXPECT_EQ(*st::read_condition_cache_entry(text), entry);
  // A result without cached_at is refused rather than given a default.
  EXPECT_EQ(st::read_condition_cache_entry(R"({"result":{"conditionName":"c","conditionType":"SQL","status":{"state":"ready"}}})")
                .error()
                .display(),
            "missing field `cached_at` at line 1 column 81");
  EXPECT_EQ(st::read_condition_cache_entry(R"({"result":3,"cached_at":"x"})").error().display(),
            "invalid type: integer `3`, expected struct ConditionResult at line 1 column 11");
}

TEST(SuspendedInfo, BothFormsLeaveOutAnAbsentExecutionId) {
  // A missing execution_id leaves the key out of both JSON forms.
  sv::SuspendedInfo manual{"orders", "manual halt", "2024-05-01T12:30:00+00:00", std::nullopt};
  EXPECT_EQ(*sv::to_compact_json(manual),
            R"({"asset_name":"orders","reason":"manual halt","suspended_at":"2024-05-01T12:30:00+00:00"})");
  EXPECT_EQ(*sv::to_pretty_json(manual),
            "{\n  \"asset_name\": \"orders\",\n  \"reason\": \"manual halt\",\n  \"suspended_at\": "
            "\"2024-05-01T12:30:00+00:00\"\n}");
  sv::SuspendedInfo failed = manual;
  failed.execution_id = "x-1";
  EXPECT_EQ(*sv::to_compact_json(failed),
            R"({"asset_name":"orders","reason":"manual halt","suspended_at":"2024-05-01T12:30:00+00:00","execution_id":"x-1"})");
  // Both forms read back equal, with and without execution_id.
  for (const auto& info : {manual, failed}) {
    EXPECT_EQ(*sv::read_suspended_info(*sv::to_pretty_json(info)), info);
    EXPECT_EQ(*sv::read_suspended_info(*sv::to_compact_json(info)), info);
  }
}

TEST(SuspendedInfo, ReaderForms) {
  const sv::SuspendedInfo want{"a", "r", "t", std::nullopt};
  // The object form takes any field order, a null execution_id and unknown fields; the array form
  // takes the four fields by position with null for the id.
  for (std::string text : {R"({"suspended_at":"t","reason":"r","asset_name":"a","execution_id":null,"x":1})",
                           R"(["a","r","t",null])"}) {
    auto r = sv::read_suspended_info(text);
    ASSERT_TRUE(r) << text << ": " << r.error().display();
    EXPECT_EQ(*r, want);
  }
  EXPECT_EQ(*sv::read_suspended_info(R"(["a","r","t","e"])")->execution_id, "e");
  struct Case {
    std::string text;
    std::string error;
  };
  // The array form needs all four elements, even though the id may be null; an id that is no
  // string is refused.
  const std::vector<Case> cases = {
      {R"({"asset_name":"a","reason":"r"})", "missing field `suspended_at` at line 1 column 31"},
      {R"({"asset_name":"a","asset_name":"b","reason":"r","suspended_at":"t"})",
       "duplicate field `asset_name` at line 1 column 30"},
      {R"(["a","r","t"])", "invalid length 3, expected struct SuspendedInfo with 4 elements at line 1 column 13"},
      {R"("a")", "invalid type: string \"a\", expected struct SuspendedInfo at line 1 column 3"},
      {R"({})", "missing field `asset_name` at line 1 column 2"},
      {R"({"asset_name":"a","reason":"r","suspended_at":"t","execution_id":5})",
       "invalid type: integer `5`, expected a string at line 1 column 66"},
  };
  for (const auto& c : cases) {
    auto r = sv::read_suspended_info(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

}  // namespace

}  // namespace storage_records_test
