// The outcome of evaluating an asset's conditions: one ConditionResult per
// condition and one AssetEvalResult per asset, with their JSON forms. The
// compact form of an AssetEvalResult is what an evaluation returns; its
// pretty form is an evaluation-cache file; a ConditionResult also sits in
// every condition-cache entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "runtime/platform/json/record.hpp"

namespace tarv::evaluate {

namespace json = platform::json;

// The verdict on one condition. JSON: {"state":"ready"} or
// {"state":"drifted","reason":"..."}.
struct ConditionStatus {
  struct Ready {
    bool operator==(const Ready&) const = default;
  };
  struct Drifted {
    std::string reason;
    bool operator==(const Drifted&) const = default;
  };

  std::variant<Ready, Drifted> value;

  static ConditionStatus ready() { return ConditionStatus{Ready{}}; }
  static ConditionStatus drifted(std::string reason) { return ConditionStatus{Drifted{std::move(reason)}}; }

  bool is_ready() const { return std::holds_alternative<Ready>(value); }
  // The drift reason, or null when ready.
  const std::string* reason() const;

  bool operator==(const ConditionStatus&) const = default;
};

struct ConditionResult {
  std::string condition_name;
  std::string condition_type;  // "Freshness", "SQL" or "Command"; kept as free text
  ConditionStatus status;

  bool operator==(const ConditionResult&) const = default;
};

struct AssetEvalResult {
  std::string asset_name;
  bool ready = false;
  std::vector<ConditionResult> conditions;
  std::optional<std::string> evaluation_id;  // set once the evaluation is logged

  bool operator==(const AssetEvalResult&) const = default;
};

// Writers: keys in their fixed order; "reason" only for a drifted status,
// "evaluationId" only when present (never null).
json::Ordered to_json(const ConditionStatus& status);
json::Ordered to_json(const ConditionResult& result);
json::Ordered to_json(const AssetEvalResult& result);

json::Result<std::string> to_compact_json(const AssetEvalResult& result);
json::Result<std::string> to_pretty_json(const AssetEvalResult& result);
json::Result<std::string> to_pretty_json(const ConditionResult& result);

// Readers: objects with keys in any order (unknown keys skipped, a known
// key twice refused) or arrays of the values in key order. A status needs
// "state" exactly "ready" or "drifted", and "reason" when drifted.
json::Result<void> decode(const json::Node& node, ConditionStatus& out);
json::Result<void> decode(const json::Node& node, ConditionResult& out);
json::Result<void> decode(const json::Node& node, AssetEvalResult& out);

// A whole text (an evaluation-cache file) read as an AssetEvalResult.
json::Result<AssetEvalResult> read_asset_eval_result(std::string_view text);

}  // namespace tarv::evaluate
