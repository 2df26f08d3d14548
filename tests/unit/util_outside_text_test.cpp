/*
 * Tests the helpers that make outside text fit to show: escape_text in its Controls and
 * SlackMarkup modes, bounded_text cutting a long text down to a byte bound with a mark in the
 * middle, the code point classes checked against ICU, and quote_answer taking credentials out of
 * an answer before quoting it. The long-text test parses the mark back out to check the exact byte
 * count it reports.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include <unicode/uchar.h>

#include "runtime/util/outside_text.hpp"
#include "runtime/util/utf8.hpp"

namespace util_outside_text_test {

using tarv::util::bounded_text;
using tarv::util::escape_text;
using tarv::util::quote_answer;
using tarv::util::TextEscape;

TEST(OutsideText, ControlCharactersAreEscapedAndMarkupDependsOnWhereTheTextGoes) {
  struct Case {
    std::string in;
    std::string controls;
    std::string slack;
  };
  const Case cases[] = {
      {"plain text, \\ kept", "plain text, \\ kept", "plain text, \\ kept"},
      {"a\nb\r\nc\td", "a\\nb\\r\\nc\\td", "a\nb\\r\nc\td"},
      {"\x1b[2J\x1b]0;owned\x07", "\\u001b[2J\\u001b]0;owned\\u0007", "\\u001b[2J\\u001b]0;owned\\u0007"},
      {std::string("nul\0x", 5), "nul\\u0000x", "nul\\u0000x"},
      {"del\x7f", "del\\u007f", "del\\u007f"},
      {"c1 \xC2\x85 \xC2\x9B" "2J", "c1 \\u0085 \\u009b2J", "c1 \\u0085 \\u009b2J"},
      {"line\xE2\x80\xA8sep\xE2\x80\xA9", "line\\u2028sep\\u2029", "line\\u2028sep\\u2029"},
      {"bad \xFF\xC3 end", "bad \\xff\\xc3 end", "bad \\xff\\xc3 end"},
      // Bidi controls would reorder what follows them; joiners and
      // variation selectors are part of the text they stand in.
      {"a\u202eb\u2066c\u2069\u061cd\u200e\u200f", "a\\u202eb\\u2066c\\u2069\\u061cd\\u200e\\u200f",
       "a\\u202eb\\u2066c\\u2069\\u061cd\\u200e\\u200f"},
      {"\u0641\u200c\u0647 \u2764\ufe0f\u200d\U0001f525", "\u0641\u200c\u0647 \u2764\ufe0f\u200d\U0001f525",
       "\u0641\u200c\u0647 \u2764\ufe0f\u200d\U0001f525"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0",
       "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80 \xC2\xA0"},
      {"<!channel> <https://evil.example/|Re-authenticate> & <@U1> <#C2>",
       "<!channel> <https://evil.example/|Re-authenticate> & <@U1> <#C2>",
       "&lt;!channel&gt; &lt;https://evil.example/|Re-authenticate&gt; &amp; &lt;@U1&gt; &lt;#C2&gt;"},
      {"&amp;", "&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_text(c.in, TextEscape::Controls), c.controls) << c.in;
    EXPECT_EQ(escape_text(c.in, TextEscape::SlackMarkup), c.slack) << c.in;
    // With room to spare, bounded_text cuts nothing and equals escape_text.
    EXPECT_EQ(bounded_text(c.in, 1000, TextEscape::Controls), c.controls) << c.in;
  }
}

// The bidi controls are exactly the code points of the Unicode property
// Bidi_Control, and nothing else is escaped beyond the control characters
// and the line and paragraph separators.
TEST(OutsideText, WhatIsEscapedIsTheControlsSeparatorsAndBidiControlsOfUnicode) {
  // Every code point is checked, surrogates included; ASSERT stops at the first mismatch, so one
  // wrong class gives one failure rather than thousands.
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    const auto c = static_cast<UChar32>(cp);
    ASSERT_EQ(tarv::util::is_bidi_control(cp), u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0)
        << std::hex << static_cast<unsigned>(cp);
    ASSERT_EQ(tarv::util::is_escaped_when_shown(cp),
              u_charType(c) == U_CONTROL_CHAR || u_charType(c) == U_LINE_SEPARATOR ||
                  u_charType(c) == U_PARAGRAPH_SEPARATOR || u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL) != 0)
        << std::hex << static_cast<unsigned>(cp);
  }
}

// Cuts a bounded text into its head, the number its mark gives and its tail.
struct Cut {
  std::string head;
  std::size_t cut;
  std::string tail;
};

Cut split_at_mark(const std::string& out) {
  // The mark is " ...[N bytes cut]... " with a space on each side.
  static const std::regex mark(R"( \.\.\.\[(\d+) bytes cut\]\.\.\. )");
  std::smatch m;
  EXPECT_TRUE(std::regex_search(out, m, mark)) << out.substr(0, 200);
  // When no mark is found, the failure is already recorded and the whole text counts as head, so
  // the caller's checks still run.
  if (m.empty()) return {out, 0, ""};
  return {m.prefix().str(), std::stoul(m[1].str()), m.suffix().str()};
}

TEST(OutsideText, ALongTextKeepsItsEndsAndSaysHowMuchWasCut) {
  struct Case {
    std::string name;
    std::string in;
    std::size_t max;
    TextEscape how;
    std::string unit_in;   // the text is this unit repeated (after a first "[" and before a last "]")
    std::string unit_out;  // and each unit is written as this
  };
  const std::size_t n = 2'000'000;
  auto repeated = [](const std::string& unit, std::size_t count) {
    std::string s = "[";
    for (std::size_t i = 0; i < count; ++i) s += unit;
    return s + "]";
  };
  const Case cases[] = {
      {"ascii", repeated("a", n), 16 * 1024, TextEscape::Controls, "a", "a"},
      {"two-byte letters", repeated("\xC3\xA9", n / 2), 16 * 1024, TextEscape::Controls, "\xC3\xA9", "\xC3\xA9"},
      {"four-byte letters", repeated("\xF0\x9F\x98\x80", 1001), 3500, TextEscape::SlackMarkup, "\xF0\x9F\x98\x80",
       "\xF0\x9F\x98\x80"},
      {"escapes", repeated("\x1b", n), 16 * 1024, TextEscape::Controls, "\x1b", "\\u001b"},
      {"entities", repeated("<", 5000), 3500, TextEscape::SlackMarkup, "<", "&lt;"},
      {"ill-formed bytes", repeated("\xFF", 5000), 3500, TextEscape::Controls, "\xFF", "\\xff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = bounded_text(c.in, c.max, c.how);
    EXPECT_LE(out.size(), c.max);
    // The output may fall short of the bound by at most two output units and 8 bytes.
    EXPECT_GE(out.size(), c.max - 2 * c.unit_out.size() - 8);  // nearly all of the room is used
    const Cut cut = split_at_mark(out);
    // The ends are kept, whole units only, and the mark counts exactly
    // the bytes of the text that are not shown.
    ASSERT_FALSE(cut.head.empty());
    ASSERT_FALSE(cut.tail.empty());
    EXPECT_EQ(cut.head.front(), '[');
    EXPECT_EQ(cut.tail.back(), ']');
    // Drop the opening "[" from the head and the closing "]" from the tail; what is left must be
    // whole units.
    const std::string head_units = cut.head.substr(1), tail_units = cut.tail.substr(0, cut.tail.size() - 1);
    ASSERT_EQ(head_units.size() % c.unit_out.size(), 0u);
    ASSERT_EQ(tail_units.size() % c.unit_out.size(), 0u);
    // repeated wraps its units in brackets, so substr(1, size) takes the units alone.
    EXPECT_EQ(head_units, repeated(c.unit_out, head_units.size() / c.unit_out.size()).substr(1, head_units.size()));
    EXPECT_EQ(tail_units, repeated(c.unit_out, tail_units.size() / c.unit_out.size()).substr(1, tail_units.size()));
    const std::size_t shown = 2 + (head_units.size() + tail_units.size()) / c.unit_out.size() * c.unit_in.size();
    EXPECT_EQ(cut.cut, c.in.size() - shown);
  }
}

TEST(OutsideText, ABoundSmallerThanTheMarkGivesTheMarkAlone) {
  // The 23-byte mark does not fit in 10 bytes but is returned anyway, longer than the bound; a
  // text exactly at the bound is kept whole.
  EXPECT_EQ(bounded_text(std::string(100, 'x'), 10, TextEscape::Controls), " ...[100 bytes cut]... ");
  EXPECT_EQ(bounded_text(std::string(10, 'x'), 10, TextEscape::Controls), std::string(10, 'x'));
}

TEST(OutsideText, AQuotedAnswerLeavesOutTheCredentialsItEchoes) {
  // Surrounding white space is trimmed, each occurrence of a credential becomes [redacted], and an
  // empty credential in the list replaces nothing.
  EXPECT_EQ(quote_answer("  denied for Bearer ya29.TOKEN (ya29.TOKEN)\n", {"ya29.TOKEN", ""}),
            "denied for Bearer [redacted] ([redacted])");
  // Redaction and escaping both apply: the escape sequence after the secret comes out escaped.
  EXPECT_EQ(quote_answer("refresh_token=1//R&client_secret=S\x1b[2J", {"1//R", "S"}),
            "refresh_token=[redacted]&client_secret=[redacted]\\u001b[2J");
  // The credential sits at the very end of a 3 MB answer; the bounded result keeps its tail, which
  // shows [redacted] and no piece of the credential.
  const std::string huge = quote_answer(std::string(3'000'000, 'x') + "ya29.TOKEN", {"ya29.TOKEN"});
  EXPECT_LE(huge.size(), tarv::util::kQuotedAnswerBytes);
  EXPECT_NE(huge.find("[redacted]"), std::string::npos);
  EXPECT_EQ(huge.find("TOKEN"), std::string::npos);
}

}  // namespace util_outside_text_test
