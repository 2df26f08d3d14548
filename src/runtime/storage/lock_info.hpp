// The record of one held sync lock, shared between processes as a file or
// a bucket object.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform/json/record.hpp"

namespace tarv::storage {

namespace json = platform::json;

struct LockInfo {
  std::string execution_id;                 // the sync execution that holds the lock
  std::uint64_t acquired_at_epoch_secs = 0;  // 0 when the holder's clock read before the epoch
  std::uint64_t ttl_secs = 0;

  bool operator==(const LockInfo&) const = default;

  // Expired when the whole seconds of the process clock are strictly past
  // acquired + ttl (the lock holds through that whole second). A sum past
  // the u64 range never expires; a clock before the epoch expires nothing.
  bool is_expired() const;
  bool is_expired_at(std::optional<std::uint64_t> now_epoch_secs) const;
};

json::Ordered to_json(const LockInfo& lock);
json::Result<std::string> to_compact_json(const LockInfo& lock);
json::Result<std::string> to_pretty_json(const LockInfo& lock);

json::Result<void> decode(const json::Node& node, LockInfo& out);
json::Result<LockInfo> read_lock_info(std::string_view text);

}  // namespace tarv::storage
