/*
 * Tests how log dates are read and how log errors are displayed. parse_date keeps the ten-byte
 * date part of a timestamp; otherwise it fails with InvalidTimestamp, whose text repeats the
 * input. split_date cuts a date into year, month and day.
 */
#include <gtest/gtest.h>

#include "runtime/log/error.hpp"

namespace log_date_test {

using namespace tarv::log;

// The cases show that only the shape is checked: four, two and two bytes joined by hyphens. The
// parts need not be digits, and anything after the tenth byte is dropped.
TEST(LogDate, ParseDateCases) {
  struct Case {
    std::string text;
    const char* date;  // nullptr: invalid
  };
  const Case cases[] = {
      {"2024-05-01T10:20:30+00:00", "2024-05-01"},
      {"2024-05-01", "2024-05-01"},
      {"abcd-ef-gh and more", "abcd-ef-gh"},
      {"2024-5-1T00:00:00Z", nullptr},
      {"2024-05-0", nullptr},
      {"", nullptr},
      {"2024-05-01\xC3\xA9", "2024-05-01"},
      {"2024-05-0\xC3\xA9", nullptr},          // cut inside a two-byte character
      {"202\xC3\xA9-05-01T", nullptr},         // pieces of 5, 2 and 1 bytes
      {"2024--5-01T00", nullptr},
      {"\xff\xfe\xfd\xfc-\x80\x80-\x01\x02", "\xff\xfe\xfd\xfc-\x80\x80-\x01\x02"},
  };
  for (const auto& c : cases) {
    auto r = parse_date(c.text);
    if (c.date) {
      ASSERT_TRUE(r.has_value()) << c.text;
      EXPECT_EQ(*r, c.date);
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error().code, LogError::Code::InvalidTimestamp);
      EXPECT_EQ(r.error().display(), "invalid timestamp format: " + c.text);
    }
  }
}

// The pieces come out as text with their leading zeros kept.
TEST(LogDate, SplitDate) {
  auto [y, m, d] = split_date("2024-05-01");
  EXPECT_EQ(y, "2024");
  EXPECT_EQ(m, "05");
  EXPECT_EQ(d, "01");
}

// Each error source gets its own prefix ahead of its message.
TEST(LogError, DisplayTexts) {
  EXPECT_EQ(LogError(tarv::platform::sqlite::SqliteError{5, "database is locked"}).display(),
            "sqlite error: database is locked");
  EXPECT_EQ(LogError(tarv::IoError::from_errno(ENOENT)).display(),
            "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(LogError::invalid_asset_name("a/b").display(), "invalid asset name: a/b");
}

}  // namespace log_date_test
