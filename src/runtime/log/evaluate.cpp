// evaluate_logs: one row per condition of a logged evaluation.
#include "runtime/storage/records.hpp"
#include "runtime/log/store.hpp"

namespace tarv::log {

// The date is parsed once, before any insert, so a started_at without a valid date fails with no
// row written; each condition then gets one row whose detail is its drift reason or empty.
Expected<void, LogError> LogStore::insert_evaluate_rows(const EvaluateLogWrite& write) {
  const evaluate::AssetEvalResult& result = *write.result;
  const std::string date = TARV_TRY(parse_date(write.started_at));
  for (const auto& c : result.conditions) {
    const std::string* reason = c.status.reason();
    const EvaluateLogEntry e{write.evaluation_id, c.condition_name, result.asset_name, c.condition_type,
                             write.started_at,    write.finished_at, c.status.is_ready() ? "Ready" : "Drifted",
                             reason != nullptr ? *reason : std::string(), date};
    // The statement is prepared again for each condition.
    auto stmt = TARV_TRY(db_.prepare(
        "INSERT INTO evaluate_logs (evaluation_id, condition_name, asset_name, condition_type, started_at, "
        "finished_at, result, detail, date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    // This pointer order must match the ?1..?9 order of the column list; binding indexes are
    // 1-based, hence i + 1.
    const std::string* values[] = {&e.evaluation_id, &e.condition_name, &e.asset_name, &e.condition_type,
                                   &e.started_at,    &e.finished_at,    &e.result,     &e.detail,
                                   &e.date};
    for (int i = 0; i < 9; ++i) TARV_TRY(stmt.bind_text(i + 1, *values[i]));
    TARV_TRY(stmt.run());
  }
  return {};
}

// Wraps insert_evaluate_rows in a transaction of its own; any failing row returns before commit,
// so the commit happens only when every condition's row was inserted.
Expected<void, LogError> LogStore::write_evaluate_log(const std::string& evaluation_id,
                                                      const evaluate::AssetEvalResult& result,
                                                      const std::string& started_at, const std::string& finished_at) {
  auto tx = TARV_TRY(platform::sqlite::Transaction::begin(db_));
  TARV_TRY(insert_evaluate_rows(EvaluateLogWrite{evaluation_id, &result, started_at, finished_at}));
  TARV_TRY(tx.commit());
  return {};
}

}  // namespace tarv::log
