// Durations and cron schedules as members of JSON records.
#include <gtest/gtest.h>

#include <optional>

#include "runtime/cron/json.hpp"
#include "runtime/duration/json.hpp"
#include "runtime/platform/json/record.hpp"

namespace json = tarv::platform::json;
using tarv::cron::CronSchedule;
using tarv::duration::Duration;

namespace {

struct Schedule {
  Duration interval;
  std::optional<Duration> ttl;
  std::optional<CronSchedule> check_at;
};

json::Result<void> decode(const json::Node& n, Schedule& out) {
  return json::decode_struct(n, "struct Schedule",
                             {json::field("interval", out.interval), json::field("ttl", out.ttl),
                              json::field("checkAt", out.check_at)});
}

json::Ordered to_json(const Schedule& s) {
  json::Ordered o = json::Ordered::object();
  o["interval"] = s.interval;
  o["ttl"] = s.ttl ? json::Ordered(*s.ttl) : json::Ordered(nullptr);
  o["checkAt"] = s.check_at ? json::Ordered(*s.check_at) : json::Ordered(nullptr);
  return o;
}

}  // namespace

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
