// The suspension record: an asset whose drift the server no longer repairs
// by automatic syncs until the record is removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/platform/json/record.hpp"

namespace tarv::serve {

namespace json = platform::json;

struct SuspendedInfo {
  std::string asset_name;  // also the name the record is stored under
  std::string reason;
  std::string suspended_at;                  // RFC 3339 UTC text
  std::optional<std::string> execution_id;  // the sync that caused it, if any

  bool operator==(const SuspendedInfo&) const = default;
};

// Keys "asset_name", "reason", "suspended_at", "execution_id" in that
// order; "execution_id" left out (never null) when absent.
json::Ordered to_json(const SuspendedInfo& info);
json::Result<std::string> to_compact_json(const SuspendedInfo& info);  // bucket objects, status output
json::Result<std::string> to_pretty_json(const SuspendedInfo& info);   // local files

// An object (unknown keys ignored; "execution_id" may be missing or null)
// or an array of exactly four values in key order.
json::Result<void> decode(const json::Node& node, SuspendedInfo& out);
json::Result<SuspendedInfo> read_suspended_info(std::string_view text);

}  // namespace tarv::serve
