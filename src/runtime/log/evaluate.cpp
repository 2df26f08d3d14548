// evaluate_logs: one row per condition of a logged evaluation.
#include "runtime/storage/records.hpp"
#include "runtime/log/store.hpp"

namespace tarv::log {

Expected<void, LogError> LogStore::write_evaluate_log(const std::string& evaluation_id,
                                                      const evaluate::AssetEvalResult& result,
                                                      const std::string& started_at, const std::string& finished_at) {
  const std::string date = TARV_TRY(parse_date(started_at));
  std::vector<EvaluateLogEntry> entries;
  for (const auto& c : result.conditions) {
    const std::string* reason = c.status.reason();
    entries.push_back(EvaluateLogEntry{evaluation_id, c.condition_name, result.asset_name, c.condition_type,
                                       started_at, finished_at, c.status.is_ready() ? "Ready" : "Drifted",
                                       reason != nullptr ? *reason : std::string(), date});
  }
  auto tx = TARV_TRY(platform::sqlite::Transaction::begin(db_));
  for (const auto& e : entries) {
    auto stmt = TARV_TRY(db_.prepare(
        "INSERT INTO evaluate_logs (evaluation_id, condition_name, asset_name, condition_type, started_at, "
        "finished_at, result, detail, date) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
    const std::string* values[] = {&e.evaluation_id, &e.condition_name, &e.asset_name, &e.condition_type,
                                   &e.started_at,    &e.finished_at,    &e.result,     &e.detail,
                                   &e.date};
    for (int i = 0; i < 9; ++i) TARV_TRY(stmt.bind_text(i + 1, *values[i]));
    TARV_TRY(stmt.run());
  }
  TARV_TRY(tx.commit());
  return {};
}

}  // namespace tarv::log
