#include <gtest/gtest.h>

#include "runtime/util/utf8.hpp"

using tarv::util::is_valid_utf8;
using tarv::util::lossy_utf8;

TEST(Utf8, ValidityAndLossyDecoding) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii", true, "plain ascii"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", true, "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF" "b", false, "a" + R + "b"},
      {"\xC0\xAF", false, R + R},                        // overlong
      {"\xED\xA0\x80", false, R + R + R},                // surrogate
      {"\xF4\x90\x80\x80", false, R + R + R + R},        // above U+10FFFF
      {"\xE2\x82", false, R},                            // truncated at the end
      {"\xE2\x82x", false, R + "x"},                     // truncated in the middle
      {std::string("nul\0in", 6), true, std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}
