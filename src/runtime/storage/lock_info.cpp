/*
 * Decides when a LockInfo has expired, and converts it to and from JSON with the keys
 * execution_id, acquired_at_epoch_secs and ttl_secs in that order.
 */
#include "runtime/storage/lock_info.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "runtime/platform/time/clock.hpp"

namespace tarv::storage {

bool LockInfo::is_expired() const { return is_expired_at(platform::time::epoch_seconds(platform::time::now())); }

bool LockInfo::is_expired_at(std::optional<std::uint64_t> now) const {
  if (!now) return false;
  // The sum is refused when it would wrap, so a huge ttl never turns into an early expiry. For
  // example, acquired 100 with the u64 maximum as ttl is never expired.
  if (ttl_secs > std::numeric_limits<std::uint64_t>::max() - acquired_at_epoch_secs) return false;
  // The comparison is strict: with acquired 100 and ttl 30, the lock still holds at now 130 and
  // has expired at 131.
  return *now > acquired_at_epoch_secs + ttl_secs;
}

json::Ordered to_json(const LockInfo& lock) {
  json::Ordered o = json::Ordered::object();
  o["execution_id"] = lock.execution_id;
  o["acquired_at_epoch_secs"] = lock.acquired_at_epoch_secs;
  o["ttl_secs"] = lock.ttl_secs;
  return o;
}

json::Result<std::string> to_compact_json(const LockInfo& lock) { return json::compact(to_json(lock)); }

json::Result<std::string> to_pretty_json(const LockInfo& lock) { return json::pretty(to_json(lock)); }

json::Result<void> decode(const json::Node& node, LockInfo& out) {
  return json::decode_struct(node, "struct LockInfo",
                             {json::field("execution_id", out.execution_id),
                              json::field("acquired_at_epoch_secs", out.acquired_at_epoch_secs),
                              json::field("ttl_secs", out.ttl_secs)});
}

json::Result<LockInfo> read_lock_info(std::string_view text) { return json::read_text<LockInfo>(text); }

}  // namespace tarv::storage
