/*
 * Keeps, per asset name, a count of consecutive sync failures and a back-off deadline. Each
 * failure doubles a 30-second wait up to a 30-minute cap, and a success drops the record. restore
 * and restore_hold reload counts and deadlines into the map, and the query methods read it:
 * whether a back-off is still running, the count and the deadline.
 */
#include "runtime/serve/guardrail.hpp"

#include <limits>

namespace tarv::serve {

namespace {

constexpr std::int64_t kBaseSecs = 30;
constexpr std::int64_t kMaxSecs = 1800;

}  // namespace

// Trace: 1 failure gives 30 s, 2 give 60, 6 give 960, and 7 give 1920, which is clamped to 1800.
// Zero counts as one. The loop stops once the cap is reached, so a huge count neither overflows
// nor loops long.
std::chrono::seconds GuardrailState::backoff_for(std::uint32_t failures) {
  const std::uint32_t doublings = failures == 0 ? 0 : failures - 1;
  std::int64_t secs = kBaseSecs;
  for (std::uint32_t i = 0; i < doublings && secs < kMaxSecs; ++i) secs *= 2;
  return std::chrono::seconds(secs < kMaxSecs ? secs : kMaxSecs);
}

std::uint32_t GuardrailState::record_sync_failure(const std::string& name, Instant now) {
  Record& r = records_[name];
  // The count saturates at the uint32 maximum instead of wrapping to zero.
  if (r.failures < std::numeric_limits<std::uint32_t>::max()) ++r.failures;
  // Each failure replaces the previous deadline, measured from `now`.
  r.backoff_until = later_by(now, backoff_for(r.failures));
  return r.failures;
}

void GuardrailState::record_sync_success(const std::string& name) { records_.erase(name); }

void GuardrailState::restore(const std::string& name, std::uint32_t failures, Instant backoff_until) {
  // A zero count is stored as no record at all.
  if (failures == 0) {
    records_.erase(name);
    return;
  }
  records_.insert_or_assign(name, Record{failures, backoff_until});
}

// A hold has a deadline but zero failures: back-off stays active until then, and the next failure
// counts from 1, giving 30 s.
void GuardrailState::restore_hold(const std::string& name, Instant backoff_until) {
  records_.insert_or_assign(name, Record{0, backoff_until});
}

bool GuardrailState::is_backoff_active(const std::string& name, Instant now) const {
  auto it = records_.find(name);
  // Strict comparison: at the deadline itself the back-off is already over.
  return it != records_.end() && now < it->second.backoff_until;
}

std::uint32_t GuardrailState::failure_count(const std::string& name) const {
  auto it = records_.find(name);
  return it == records_.end() ? 0 : it->second.failures;
}

std::optional<Instant> GuardrailState::backoff_until(const std::string& name) const {
  auto it = records_.find(name);
  if (it == records_.end()) return std::nullopt;
  return it->second.backoff_until;
}

}  // namespace tarv::serve
