#include <gtest/gtest.h>

#include "runtime/trace/subscriber.hpp"

namespace log_filter_test {

using namespace tarv::log;

TEST(LogFilter, ParsesLevelsAndTargets) {
  struct Case {
    const char* text;
    bool ok;
  };
  const Case cases[] = {
      {"info", true},         {"DEBUG", true},          {"tarv::serve=debug,warn", true},
      {"off", true},          {"", false},              {"not a level", false},
      {"tarv=loud", false},   {"=debug", false},        {" trace ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_filter(c.text).has_value(), c.ok) << c.text;
}

TEST(LogFormat, LayoutWithAndWithoutColour) {
  Event e{Level::Warn, "tarv::x", "lock wait", {{"asset", "a"}, {"attempt", "2"}}};
  EXPECT_EQ(format_line(e, "2026-01-02T03:04:05.000006Z", false),
            "2026-01-02T03:04:05.000006Z  WARN lock wait asset=a attempt=2");
  std::string coloured = format_line(e, "2026-01-02T03:04:05.000006Z", true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

TEST(LogCapture, SeesEmittedEvents) {
  Capture cap;
  warn("tarv::test", "something odd", {{"asset", "a"}});
  auto found = cap.find(Level::Warn, "something odd");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fields[0].value, "a");
}

}  // namespace log_filter_test
