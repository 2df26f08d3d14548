/*
 * Tests how one asset's evaluation result is written as pretty or compact JSON and read back. The
 * writers leave out an absent evaluationId and the reason of a ready status. The reader accepts
 * the object form in any key order, skipping unknown keys, and also a positional array form. It
 * refuses wrong types, missing or duplicate fields and trailing text, with messages that carry
 * line and column.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/storage/records.hpp"

namespace evaluate_records_test {

namespace ev = tarv::evaluate;

namespace {

// One drifted Freshness condition with an id, so every optional part shows in the written forms.
ev::AssetEvalResult sample() {
  return ev::AssetEvalResult{
      "orders",
      false,
      {ev::ConditionResult{"fresh", "Freshness", ev::ConditionStatus::drifted("last updated 90s ago, max age is 60s")}},
      "ev-1"};
}

TEST(EvalRecords, PrettyLayout) {
  // Two-space indent, one key per line, keys in a fixed order, and no trailing newline.
  EXPECT_EQ(*ev::to_pretty_json(sample()),
            "{\n"
            "  \"assetName\": \"orders\",\n"
            "  \"ready\": false,\n"
            "  \"conditions\": [\n"
            "    {\n"
            "      \"conditionName\": \"fresh\",\n"
            "      \"conditionType\": \"Freshness\",\n"
            "      \"status\": {\n"
            "        \"state\": \"drifted\",\n"
            "        \"reason\": \"last updated 90s ago, max age is 60s\"\n"
            "      }\n"
            "    }\n"
            "  ],\n"
            "  \"evaluationId\": \"ev-1\"\n"
            "}");
}

TEST(EvalRecords, CompactFormAndOptionalParts) {
  EXPECT_EQ(*ev::to_compact_json(sample()),
            R"({"assetName":"orders","ready":false,"conditions":[{"conditionName":"fresh","conditionType":"Freshness",)"
            R"("status":{"state":"drifted","reason":"last updated 90s ago, max age is 60s"}}],"evaluationId":"ev-1"})");
  // With no id the evaluationId key is left out of both forms rather than written as null.
  ev::AssetEvalResult empty{"a", true, {}, std::nullopt};
  EXPECT_EQ(*ev::to_compact_json(empty), R"({"assetName":"a","ready":true,"conditions":[]})");
  EXPECT_EQ(*ev::to_pretty_json(empty), "{\n  \"assetName\": \"a\",\n  \"ready\": true,\n  \"conditions\": []\n}");
  // A ready status is written with its state alone.
  ev::ConditionResult ready{"q", "SQL", ev::ConditionStatus::ready()};
  EXPECT_EQ(*ev::to_pretty_json(ready),
            "{\n  \"conditionName\": \"q\",\n  \"conditionType\": \"SQL\",\n  \"status\": {\n    \"state\": \"ready\"\n  }\n}");
}

TEST(EvalRecords, RoundTripsBothFormsWithAwkwardTexts) {
  auto r = sample();
  // Quotes, backslashes, control characters and non-ASCII text in names, types and reasons must
  // come back unchanged from both forms.
  r.conditions.push_back({"c\"2", "Something\\else", ev::ConditionStatus::drifted("line1\nline2 \"q\" \\ é ✓ \t")});
  r.conditions.push_back({"c3", "Command", ev::ConditionStatus::ready()});
  for (const auto& text : {*ev::to_pretty_json(r), *ev::to_compact_json(r)}) {
    auto back = ev::read_asset_eval_result(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, r);
  }
}

TEST(EvalRecords, ReaderAcceptsOrderUnknownKeysNullIdAndArrays) {
  struct Case {
    std::string text;
    ev::AssetEvalResult want;
  };
  const auto drifted = ev::ConditionResult{"c", "T", ev::ConditionStatus::drifted("r")};
  const auto ready = ev::ConditionResult{"c", "T", ev::ConditionStatus::ready()};
  // Key order is free, and unknown keys are skipped even when nested. A reason next to "ready" is
  // dropped. The array form lists name, ready, conditions and id by position, with a status as
  // [state] or [state, reason].
  const std::vector<Case> cases = {
      {R"({"conditions":[],"ready":true,"assetName":"a","evaluationId":null})", {"a", true, {}, std::nullopt}},
      {R"({"assetName":"a","ready":true,"conditions":[],"x":{"y":[1]}})", {"a", true, {}, std::nullopt}},
      {R"({"assetName":"a","ready":false,"conditions":[{"status":{"reason":"r","state":"drifted","z":1},"conditionType":"T","conditionName":"c","k":0}]})",
       {"a", false, {drifted}, std::nullopt}},
      {R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"T","status":{"state":"ready","reason":"dropped"}}]})",
       {"a", true, {ready}, std::nullopt}},
      {R"(["a", false, [["c", "T", ["drifted", "r"]]], "id"])", {"a", false, {drifted}, "id"}},
      {R"(["a", true, [["c", "T", ["ready"]]], null])", {"a", true, {ready}, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto r = ev::read_asset_eval_result(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().display();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // An id read as null is left out again when written.
  EXPECT_EQ(*ev::to_compact_json(cases[0].want), R"({"assetName":"a","ready":true,"conditions":[]})");
}

TEST(EvalRecords, ReaderErrors) {
  // Wraps a status text in a one-condition result so each case varies only the status.
  auto with_status = [](const std::string& status) {
    return R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":"T","status":)" + status +
           "}]}";
  };
  struct Case {
    std::string text;
    std::string error;
  };
  // The status object starts at column 95 of with_status().
  const std::vector<Case> cases = {
      {with_status(R"({"state":"drifted"})"), "missing field `reason` at line 1 column 113"},
      {with_status(R"({"state":"Ready"})"), "unknown variant `Ready`, expected `ready` or `drifted` at line 1 column 110"},
      {with_status(R"("ready")"), "invalid type: string \"ready\", expected internally tagged enum ConditionStatus at line 1 column 101"},
      {with_status(R"({"reason":"r"})"), "missing field `state` at line 1 column 108"},
      {with_status(R"({"state":"ready","state":"ready"})"), "duplicate field `state` at line 1 column 118"},
      {with_status(R"({"state":1})"), "invalid type: integer `1`, expected variant identifier at line 1 column 104"},
      {with_status(R"({"state":"drifted","reason":"a","reason":"b"})"), "duplicate field `reason` at line 1 column 134"},
      {with_status(R"(["drifted"])"), "invalid length 0, expected struct variant ConditionStatus::Drifted with 1 element at line 1 column 105"},
      {with_status(R"([])"), "missing field `state` at line 1 column 96"},
      {R"({"assetName":"a","ready":true,"conditions":[{"conditionName":"c","conditionType":5,"status":{"state":"ready"}}]})",
       "invalid type: integer `5`, expected a string at line 1 column 82"},
      {R"({"assetName":"a","ready":true})", "missing field `conditions` at line 1 column 30"},
      {R"({"assetName":"a","assetName":"b","ready":true,"conditions":[]})", "duplicate field `assetName` at line 1 column 28"},
      {R"({"assetName":"a","ready":"true","conditions":[]})", "invalid type: string \"true\", expected a boolean at line 1 column 31"},
      {R"({"assetName":"a","ready":true,"conditions":[],"evaluationId":3})", "invalid type: integer `3`, expected a string at line 1 column 62"},
      {R"(["a", true, []])", "invalid length 3, expected struct AssetEvalResult with 4 elements at line 1 column 15"},
      {R"({"assetName":"a","ready":true,"conditions":[1]})", "invalid type: integer `1`, expected struct ConditionResult at line 1 column 45"},
      {R"({"assetName":"a","ready":true,"conditions":[]} {})", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 48"},
  };
  // Errors carry the column where they are detected: {"state":"drifted"} spans columns 95 to 113,
  // so the missing reason is reported at its closing brace, and [] at 96. The array form needs all
  // four slots, so three elements fail at the closing bracket, column 15. Text after the document
  // fails at the second '{', column 48.
  for (const auto& c : cases) {
    auto r = ev::read_asset_eval_result(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().display(), c.error) << c.text;
  }
}

}  // namespace

}  // namespace evaluate_records_test
