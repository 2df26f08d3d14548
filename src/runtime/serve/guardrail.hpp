// The sync guardrail: consecutive failed syncs per asset and the back-off
// each failure starts, during which the asset is not synced again.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "runtime/serve/clock.hpp"

namespace tarv::serve {

class GuardrailState {
 public:
  // The back-off after the n-th consecutive failure: 30 s times 2^(n-1),
  // at most 1800 s (reached at n = 7). A count of 0 is treated as 1.
  static std::chrono::seconds backoff_for(std::uint32_t failures);

  // Counts one more failure (an absent count is 0; the count stops at its
  // largest value), sets the back-off to `now` plus backoff_for(the new
  // count) and returns the new count.
  std::uint32_t record_sync_failure(const std::string& name, Instant now);
  // Forgets the asset's count and back-off.
  void record_sync_success(const std::string& name);
  // Sets the asset's count and back-off as they stand, for an owner that
  // keeps them itself and hands out a copy; a count of 0 forgets them.
  void restore(const std::string& name, std::uint32_t failures, Instant backoff_until);
  // Sets a back-off that counts no failure (a sync held back after one
  // that ran nothing or changed nothing): the count is 0, so a failure
  // after it is the first.
  void restore_hold(const std::string& name, Instant backoff_until);
  // Forgets every asset's count and back-off.
  void clear() { records_.clear(); }
  // True while `now` is strictly before the asset's back-off instant.
  bool is_backoff_active(const std::string& name, Instant now) const;

  std::uint32_t failure_count(const std::string& name) const;
  std::optional<Instant> backoff_until(const std::string& name) const;

 private:
  struct Record {
    std::uint32_t failures = 0;
    Instant backoff_until{};
  };
  std::unordered_map<std::string, Record> records_;  // assets with a back-off since the last success
};

}  // namespace tarv::serve
