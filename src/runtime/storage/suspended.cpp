/*
 * Converts SuspendedInfo records to and from JSON: to_json builds the ordered object that both the
 * compact and the pretty writers print, while decode maps the four fields back and
 * read_suspended_info parses whole text through it.
 */
#include "runtime/storage/suspended.hpp"

#include <nlohmann/json.hpp>

namespace tarv::serve {

json::Ordered to_json(const SuspendedInfo& info) {
  json::Ordered o = json::Ordered::object();
  o["asset_name"] = info.asset_name;
  o["reason"] = info.reason;
  o["suspended_at"] = info.suspended_at;
  // Leaving the key out, rather than writing null, gives a record without an execution id only
  // three keys.
  if (info.execution_id) o["execution_id"] = *info.execution_id;
  return o;
}

json::Result<std::string> to_compact_json(const SuspendedInfo& info) { return json::compact(to_json(info)); }

json::Result<std::string> to_pretty_json(const SuspendedInfo& info) { return json::pretty(to_json(info)); }

json::Result<void> decode(const json::Node& node, SuspendedInfo& out) {
  return json::decode_struct(node, "struct SuspendedInfo",
                             {json::field("asset_name", out.asset_name), json::field("reason", out.reason),
                              json::field("suspended_at", out.suspended_at),
                              json::field("execution_id", out.execution_id)});
}

json::Result<SuspendedInfo> read_suspended_info(std::string_view text) {
  return json::read_text<SuspendedInfo>(text);
}

}  // namespace tarv::serve
