/*
 * Converts a ConditionCacheEntry to and from JSON. to_json writes the result and cached_at keys in
 * that order, and decode reads both fields through decode_struct, which read_condition_cache_entry
 * uses to parse text.
 */
#include "runtime/storage/condition_cache_entry.hpp"

#include <nlohmann/json.hpp>

namespace tarv::storage {

json::Ordered to_json(const ConditionCacheEntry& entry) {
  json::Ordered o = json::Ordered::object();
  o["result"] = evaluate::to_json(entry.result);
  o["cached_at"] = entry.cached_at;
  return o;
}

json::Result<std::string> to_pretty_json(const ConditionCacheEntry& entry) { return json::pretty(to_json(entry)); }

json::Result<void> decode(const json::Node& node, ConditionCacheEntry& out) {
  return json::decode_struct(node, "struct ConditionCacheEntry",
                             {json::field("result", out.result), json::field("cached_at", out.cached_at)});
}

json::Result<ConditionCacheEntry> read_condition_cache_entry(std::string_view text) {
  return json::read_text<ConditionCacheEntry>(text);
}

}  // namespace tarv::storage
