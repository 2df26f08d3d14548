/*
 * Checks the JSON text that to_json gives for sync results, stage results and dry-run results: key
 * order, string escaping and the empty cases. The last check runs one form through nlohmann::json
 * to show how a sorted-key model reorders it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "runtime/sync/result.hpp"

namespace sync_records_test {

using namespace tarv::sync;

TEST(SyncRecords, JsonFormsKeepDeclarationOrder) {
  SyncExecutionResult r{"e-1",
                        "orders",
                        {StageResult{Stage::Post, -1, "o\n", "e\"", "2024-05-01T00:00:00Z", "2024-05-01T00:00:01Z",
                                     {"dbt", "run"}}},
                        false};
  // Keys follow the order of the fields, with a syncType of "sync" that no field holds; the quote
  // and the newline in the output are escaped.
  EXPECT_EQ(to_json(r).dump(),
            R"({"executionId":"e-1","assetName":"orders","syncType":"sync","stages":[{"stage":"post","exitCode":-1,)"
            R"("stdout":"o\n","stderr":"e\"","startedAt":"2024-05-01T00:00:00Z","finishedAt":"2024-05-01T00:00:01Z",)"
            R"("args":["dbt","run"]}],"success":false})");
  EXPECT_EQ(to_json(SyncExecutionResult{"e-2", "a", {}, true}).dump(),
            R"({"executionId":"e-2","assetName":"a","syncType":"sync","stages":[],"success":true})");

  // A stage with no args still gets an "args" key holding an empty array.
  DryRunSyncResult d{"orders", {DryRunStage{Stage::Pre, {"echo", "hi"}}, DryRunStage{Stage::Run, {}}}};
  EXPECT_EQ(to_json(d).dump(),
            R"({"assetName":"orders","syncType":"sync","stages":[{"stage":"pre","args":["echo","hi"]},)"
            R"({"stage":"run","args":[]}]})");
  EXPECT_EQ(to_json(DryRunSyncResult{"a", {}}).dump(), R"({"assetName":"a","syncType":"sync","stages":[]})");
  // Through a sorted-key document model the keys come out sorted.
  EXPECT_EQ(nlohmann::json::parse(to_json(d.stages[0]).dump()).dump(), R"({"args":["echo","hi"],"stage":"pre"})");
}

}  // namespace sync_records_test
