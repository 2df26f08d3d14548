// Durations and cron schedules as members of JSON and YAML records.
#include <gtest/gtest.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/cron/json.hpp"
#include "runtime/cron/yaml.hpp"
#include "runtime/duration/json.hpp"
#include "runtime/duration/yaml.hpp"
#include "runtime/platform/json/record.hpp"
#include "runtime/platform/yaml/stream.hpp"
#include "runtime/platform/yaml/write.hpp"

namespace duration_records_test {

namespace json = tarv::platform::json;
namespace yaml = tarv::platform::yaml;
using tarv::cron::CronSchedule;
using tarv::duration::Duration;

namespace {

// One required duration and two optional fields, so present and absent values both go through the
// JSON and YAML paths.
struct Schedule {
  Duration interval;
  std::optional<Duration> ttl;
  std::optional<CronSchedule> check_at;
};

// The JSON key checkAt maps onto check_at, and "struct Schedule" names the record in error text. A
// JSON null reads as an empty optional.
json::Result<void> decode(const json::Node& n, Schedule& out) {
  return json::decode_struct(n, "struct Schedule",
                             {json::field("interval", out.interval), json::field("ttl", out.ttl),
                              json::field("checkAt", out.check_at)});
}

// Every key is written, empty ones as null, in assignment order; the round-trip test compares the
// compact text byte for byte and relies on both.
json::Ordered to_json(const Schedule& s) {
  json::Ordered o = json::Ordered::object();
  o["interval"] = s.interval;
  o["ttl"] = s.ttl ? json::Ordered(*s.ttl) : json::Ordered(nullptr);
  o["checkAt"] = s.check_at ? json::Ordered(*s.check_at) : json::Ordered(nullptr);
  return o;
}

// Document load errors return at once, and TARV_TRY returns the first field error, whose path
// names the failing key. scalars chooses whether non-string scalars are refused (Typed) or read as
// their text (AsText).
tarv::Expected<Schedule, yaml::ReadError> read_yaml(const std::string& text, yaml::Scalars scalars) {
  auto doc = yaml::load_single(text);
  if (!doc) return tarv::fail(doc.error());
  Schedule out;
  TARV_TRY(yaml::Fields(*doc, "struct Schedule", scalars)
               .required("interval", out.interval)
               .optional("ttl", out.ttl)
               .optional("checkAt", out.check_at)
               .read());
  return out;
}

// Mirrors to_json for YAML: absent optionals are written as null, so all three keys always appear.
std::string write_yaml(const Schedule& s) {
  yaml::Node doc = yaml::Node::mapping();
  doc.add("interval", to_yaml(s.interval));
  doc.add("ttl", s.ttl ? to_yaml(*s.ttl) : yaml::Node::null());
  doc.add("checkAt", s.check_at ? to_yaml(*s.check_at) : yaml::Node::null());
  return yaml::write(doc);
}

}  // namespace

// ttl keeps its odd spacing through decode and encode because Duration stores the text as written;
// "0" is valid with no unit.
TEST(DurationJson, TextsRoundTripUnchanged) {
  const std::string text = R"({"interval":"90m","ttl":" 1h  30m ","checkAt":"@daily"})";
  auto s = json::read_text<Schedule>(text);
  ASSERT_TRUE(s.has_value()) << s.error().display();
  EXPECT_EQ(s->interval.length().seconds, 5400u);
  EXPECT_EQ(s->ttl->length().seconds, 5400u);
  EXPECT_EQ(s->check_at->text(), "@daily");
  EXPECT_EQ(*json::compact(to_json(*s)), text);

  auto absent = json::read_text<Schedule>(R"({"interval":"0","checkAt":null})");
  ASSERT_TRUE(absent.has_value()) << absent.error().display();
  EXPECT_FALSE(absent->ttl.has_value());
  EXPECT_EQ(*json::compact(to_json(*absent)), R"({"interval":"0","ttl":null,"checkAt":null})");
}

// The column points at the last character of the offending value: the closing quote of a string,
// or the final digit of 30. Cron errors pass through with the cron parser's own message.
TEST(DurationJson, RefusedValuesCarryTheParserMessage) {
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {R"({"interval":"30"})", "time unit needed, for example 30sec or 30ms at line 1 column 16"},
      {R"({"interval":30})", "invalid type: integer `30`, expected a string at line 1 column 14"},
      {R"({"interval":"1m","checkAt":"60 * * * *"})",
       "Component error: Number out of bounds. at line 1 column 39"},
  };
  for (const auto& c : cases) {
    auto s = json::read_text<Schedule>(c.text);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().display(), c.message) << c.text;
  }
}

// With Typed scalars an unquoted 30 or true is refused before any duration parsing, while a quoted
// "30" reaches the parser. path holds the key that failed, here ttl or checkAt as well as
// interval.
TEST(DurationYaml, ResourceTextsMustBeStringsAndParse) {
  struct Case {
    const char* text;
    std::string message;
    std::string path;
  };
  const Case cases[] = {
      {"interval: 30", "invalid type: integer `30`, expected a string", "interval"},
      {"interval: true", "invalid type: boolean `true`, expected a string", "interval"},
      {"interval: \"30\"", "time unit needed, for example 30sec or 30ms", "interval"},
      {"interval: 1h\nttl: 5x", std::string("unknown time unit \"x\", supported units: ns, us/\xC2\xB5s, ms, sec, min, "
                                           "hours, days, weeks, months, years (and few variations)"),
       "ttl"},
      {"interval: 1h\ncheckAt: 5", "invalid type: integer `5`, expected a string", "checkAt"},
      {"interval: 1h\ncheckAt: 60 * * * *", "Component error: Number out of bounds.", "checkAt"},
      {"interval: 1h\ncheckAt: '@reboot'", "Invalid pattern: Pattern must be between 5 and 7 fields.", "checkAt"},
  };
  for (const auto& c : cases) {
    auto s = read_yaml(c.text, yaml::Scalars::Typed);
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error().message, c.message) << c.text;
    EXPECT_EQ(s.error().path, c.path) << c.text;
  }
}

// AsText turns the integer 30 into the text "30", so the refusal comes from the duration parser,
// not the type check; null still reads as an absent optional.
TEST(DurationYaml, FilesReadAsTextTakeAnyScalar) {
  auto bare = read_yaml("interval: 30", yaml::Scalars::AsText);
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().message, "time unit needed, for example 30sec or 30ms");

  auto zero = read_yaml("interval: 0\nttl: null", yaml::Scalars::AsText);
  ASSERT_TRUE(zero.has_value()) << zero.error().display();
  EXPECT_EQ(zero->interval.text(), "0");
  EXPECT_FALSE(zero->ttl.has_value());
}

TEST(DurationYaml, WrittenTextsReadBackUnchanged) {
  const char* written[][3] = {
      {"0", "90m", "@daily"},
      {" 1h  30m ", "1.5h", "0 0 * * mon-fri"},
      {"1h30m", "2 days", "*/15 * * * *"},
  };
  for (const auto& w : written) {
    auto first = read_yaml(std::string("interval: '") + w[0] + "'\nttl: '" + w[1] + "'\ncheckAt: '" + w[2] + "'",
                           yaml::Scalars::Typed);
    ASSERT_TRUE(first.has_value()) << w[0] << ": " << first.error().display();
    const std::string text = write_yaml(*first);
    auto again = read_yaml(text, yaml::Scalars::Typed);
    ASSERT_TRUE(again.has_value()) << text << ": " << again.error().display();
    EXPECT_EQ(again->interval.text(), w[0]) << text;
    EXPECT_EQ(again->ttl->text(), w[1]) << text;
    EXPECT_EQ(again->check_at->text(), w[2]) << text;
  }
}

}  // namespace duration_records_test
