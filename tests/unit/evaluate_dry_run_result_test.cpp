/*
 * Checks the compact JSON written for a dry run: first the asset name, then each condition as one
 * object with its name and type first and its type-specific fields after them. Unset optionals are
 * written as null and durations as their original text.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/evaluate/dry_run_result.hpp"
#include "runtime/platform/json/strict.hpp"

namespace evaluate_dry_run_result_test {

namespace ev = tarv::evaluate;
namespace kind = tarv::kind;
using tarv::duration::Duration;

namespace {

// Unchecked dereference: the text must be a valid duration.
Duration dur(const char* text) { return *Duration::parse(text); }

TEST(DryRunResult, CompactFormFlattensEachConditionAfterItsName) {
  kind::FreshnessCondition fresh{"fresh", dur("1h"), dur("10m"), std::nullopt, "updated_at", std::nullopt};
  kind::SqlCondition sql{"rows", "select count(*) > 0 from t", std::nullopt, dur("5m")};
  kind::CommandCondition cmd{"check", {"test", "-f", "x"}, std::nullopt, {{"A", "1"}}, std::nullopt};
  // Each entry pairs a name with a condition; the output writes that name once per object, which
  // the strict reparse below confirms by refusing duplicate keys.
  ev::DryRunResult result{"orders", {{"fresh", fresh}, {"rows", sql}, {"check", cmd}}};
  const std::string text = *ev::to_compact_json(result);
  EXPECT_EQ(text,
            R"({"assetName":"orders","conditions":[)"
            R"({"name":"fresh","type":"Freshness","maxAge":"1h","interval":"10m","checkAt":null,"column":"updated_at","evaluateCacheTtl":null},)"
            R"({"name":"rows","type":"SQL","query":"select count(*) > 0 from t","interval":null,"evaluateCacheTtl":"5m"},)"
            R"({"name":"check","type":"Command","run":["test","-f","x"],"interval":null,"env":{"A":"1"},"evaluateCacheTtl":null}]})");
  // The dry run reads its text back strictly: every key stands once.
  EXPECT_TRUE(tarv::platform::json::parse_strict(text));
  // With no conditions the array is written empty, not left out.
  EXPECT_EQ(*ev::to_compact_json(ev::DryRunResult{"empty", {}}), R"({"assetName":"empty","conditions":[]})");
}

}  // namespace

}  // namespace evaluate_dry_run_result_test
