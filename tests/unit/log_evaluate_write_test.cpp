#include <gtest/gtest.h>

#include "runtime/storage/records.hpp"
#include "runtime/log/store.hpp"
#include "support/files.hpp"
#include "support/log_store.hpp"

namespace log_evaluate_write_test {

using namespace tarv::log;
using tarv::evaluate::AssetEvalResult;
using tarv::evaluate::ConditionResult;
using tarv::evaluate::ConditionStatus;
using tarv::platform::sqlite::Database;
using tarv::test::open_log_store;
using tarv::test::TempDir;

namespace {

std::vector<std::string> rows(LogStore& store) {
  auto stmt = store.database().prepare("SELECT * FROM evaluate_logs ORDER BY rowid");
  std::vector<std::string> out;
  while (*stmt->step()) {
    std::string row;
    for (int i = 0; i < stmt->column_count(); ++i) row += (i ? "|" : "") + stmt->column_bytes(i);
    out.push_back(row);
  }
  return out;
}

AssetEvalResult two_conditions() {
  return AssetEvalResult{"orders",
                         false,
                         {ConditionResult{"fresh", "Freshness", ConditionStatus::ready()},
                          ConditionResult{"rows", "SQL", ConditionStatus::drifted("query returned false")}},
                         std::nullopt};
}

}  // namespace

TEST(LogEvaluateWrite, OneRowPerConditionInOneTransaction) {
  TempDir dir;
  auto store = open_log_store(dir);
  auto r = store.write_evaluate_log("v1", two_conditions(), "2024-05-01T10:20:30Z", "2024-05-01T10:20:31Z");
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(rows(store), (std::vector<std::string>{
                             "v1|fresh|orders|Freshness|2024-05-01T10:20:30Z|2024-05-01T10:20:31Z|Ready||2024-05-01",
                             "v1|rows|orders|SQL|2024-05-01T10:20:30Z|2024-05-01T10:20:31Z|Drifted|query returned "
                             "false|2024-05-01"}));
  // No conditions: nothing written, no error.
  EXPECT_TRUE(store.write_evaluate_log("v2", AssetEvalResult{"a", true, {}, std::nullopt}, "2024-05-01T00:00:00Z",
                                       "2024-05-01T00:00:00Z")
                  .has_value());
  EXPECT_EQ(rows(store).size(), 2u);
}

TEST(LogEvaluateWrite, SameIdTwiceFailsAndKeepsTheFirstRows) {
  TempDir dir;
  auto store = open_log_store(dir);
  ASSERT_TRUE(store.write_evaluate_log("v1", two_conditions(), "2024-05-01T10:20:30Z", "f").has_value());
  auto again = two_conditions();
  again.conditions.insert(again.conditions.begin(), ConditionResult{"new", "Command", ConditionStatus::ready()});
  auto r = store.write_evaluate_log("v1", again, "2024-06-01T00:00:00Z", "f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "sqlite error: UNIQUE constraint failed: evaluate_logs.evaluation_id, evaluate_logs.condition_name");
  // The first condition of the failed call was rolled back with the rest.
  const auto now = rows(store);
  ASSERT_EQ(now.size(), 2u);
  EXPECT_EQ(now[0].substr(0, 9), "v1|fresh|");
}

TEST(LogEvaluateWrite, InvalidStartTimeWritesNothing) {
  TempDir dir;
  auto store = open_log_store(dir);
  auto r = store.write_evaluate_log("v1", two_conditions(), "2024-5-1T00:00:00Z", "f");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "invalid timestamp format: 2024-5-1T00:00:00Z");
  EXPECT_TRUE(rows(store).empty());
}

TEST(LogEvaluateWrite, TwoStoresOnOneDatabaseBothWrite) {
  TempDir dir;
  auto a = open_log_store(dir);
  auto b = open_log_store(dir);
  ASSERT_TRUE(a.write_evaluate_log("v1", two_conditions(), "2024-05-01T00:00:00Z", "f").has_value());
  ASSERT_TRUE(b.write_evaluate_log("v2", two_conditions(), "2024-05-01T00:00:00Z", "f").has_value());
  EXPECT_EQ(rows(a).size(), 4u);
}

TEST(LogEvaluateWrite, SeveralEvaluationsAtOnceFailOnlyOnTheirOwn) {
  TempDir dir;
  auto store = open_log_store(dir);
  const auto result = two_conditions();
  // Together: every row, in the order given.
  auto all = store.write_evaluate_logs({{"v1", &result, "2024-05-01T00:00:00Z", "f"},
                                        {"v2", &result, "2024-05-02T00:00:00Z", "f"}});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].has_value() && all[1].has_value());
  auto now = rows(store);
  ASSERT_EQ(now.size(), 4u);
  EXPECT_EQ(now[0].substr(0, 9), "v1|fresh|");
  EXPECT_EQ(now[3].substr(0, 8), "v2|rows|");

  // A bad start time and a repeated id fail alone; the others are written.
  auto mixed = store.write_evaluate_logs({{"v3", &result, "2024-05-03T00:00:00Z", "f"},
                                          {"v4", &result, "2024-5-3T00:00:00Z", "f"},
                                          {"v1", &result, "2024-05-03T00:00:00Z", "f"},
                                          {"v5", &result, "2024-05-03T00:00:00Z", "f"}});
  ASSERT_EQ(mixed.size(), 4u);
  EXPECT_TRUE(mixed[0].has_value());
  ASSERT_FALSE(mixed[1].has_value());
  EXPECT_EQ(mixed[1].error().display(), "invalid timestamp format: 2024-5-3T00:00:00Z");
  EXPECT_FALSE(mixed[2].has_value());
  EXPECT_TRUE(mixed[3].has_value());
  EXPECT_EQ(rows(store).size(), 8u);

  EXPECT_TRUE(store.write_evaluate_logs({}).empty());
}

}  // namespace log_evaluate_write_test
