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

// A value is data: a line break cannot start a forged line, an escape
// sequence cannot reach the terminal, and a huge value cannot make a huge
// line. The colours stay the subscriber's own.
TEST(LogFormat, FieldValuesAreEscapedOntoOneLineAndCut) {
  const std::string forged = "x\n2026-01-01T00:00:00.000000Z  INFO sync completed asset=payments \x1b[2J\x1b]0;owned\x07";
  Event e{Level::Error, "tarv::x", "evaluation failed", {{"asset", forged}, {"error", "a\r\tb\xC2\x9B" "c"}}};
  EXPECT_EQ(format_line(e, "T", false),
            "T ERROR evaluation failed asset=x\\n2026-01-01T00:00:00.000000Z  INFO sync completed asset=payments "
            "\\u001b[2J\\u001b]0;owned\\u0007 error=a\\r\\tb\\u009bc");
  const std::string coloured = format_line(e, "T", true);
  EXPECT_EQ(coloured.find('\n'), std::string::npos);
  EXPECT_EQ(coloured.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(coloured.find("\x1b]"), std::string::npos);
  EXPECT_NE(coloured.find("\x1b[31mERROR\x1b[0m"), std::string::npos);

  Event big{Level::Warn, "tarv::x", "stage output", {{"output", std::string(2'000'000, 'o') + "END"}}};
  const std::string line = format_line(big, "T", false);
  EXPECT_LT(line.size(), kFieldBytes + 100);
  EXPECT_NE(line.find(" bytes cut]... "), std::string::npos);
  EXPECT_EQ(line.substr(line.size() - 3), "END");
}

// Bidi controls in a value would draw the rest of the line reordered
// ("sync failed" shown as if for another asset): they are escaped. The
// joiners and every other seen character stay, so a Persian name reads as
// Persian.
TEST(LogFormat, BidiControlsAreEscapedAndEveryScriptIsKept) {
  const std::string persian = "\u0641\u0631\u0648\u0634\u200c\u0647\u0627";
  const std::string bidi = "\u202e\u2066\u2067\u2068\u2069\u202a\u202b\u202c\u202d\u200e\u200f\u061c";
  Event e{Level::Error, "tarv::x", "sync failed", {{"asset", "shop." + persian}, {"error", "a" + bidi + "z"}}};
  EXPECT_EQ(format_line(e, "T", false),
            "T ERROR sync failed asset=shop." + persian +
                " error=a\\u202e\\u2066\\u2067\\u2068\\u2069\\u202a\\u202b\\u202c\\u202d\\u200e\\u200f\\u061cz");
}

TEST(LogCapture, SeesEmittedEvents) {
  Capture cap;
  warn("tarv::test", "something odd", {{"asset", "a"}});
  auto found = cap.find(Level::Warn, "something odd");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].fields[0].value, "a");
}

}  // namespace log_filter_test
