// One cached condition result with the time it was cached.
#pragma once

#include <string>
#include <string_view>

#include "runtime/storage/records.hpp"
#include "runtime/platform/json/record.hpp"

namespace tarv::storage {

namespace json = platform::json;

struct ConditionCacheEntry {
  evaluate::ConditionResult result;
  std::string cached_at;  // RFC 3339 text, kept as given

  bool operator==(const ConditionCacheEntry&) const = default;
};

json::Ordered to_json(const ConditionCacheEntry& entry);
// The only written form: {"result": {...}, "cached_at": "..."} pretty.
json::Result<std::string> to_pretty_json(const ConditionCacheEntry& entry);

json::Result<void> decode(const json::Node& node, ConditionCacheEntry& out);
json::Result<ConditionCacheEntry> read_condition_cache_entry(std::string_view text);

}  // namespace tarv::storage
