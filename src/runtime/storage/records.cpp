/*
 * Writes and reads the JSON forms of condition and asset evaluation results. ConditionStatus is an
 * internally tagged variant. Its writer puts "state" first and adds "reason" only when drifted.
 * Its reader accepts an object with "state" anywhere among its members, or an array whose first
 * item is the state and whose remaining items are the drifted fields. The struct decoders pass
 * their field lists to json::decode_struct.
 */
#include "runtime/storage/records.hpp"

#include <nlohmann/json.hpp>

namespace tarv::evaluate {

namespace {

constexpr std::string_view kStatusName = "internally tagged enum ConditionStatus";
constexpr std::string_view kDriftedName = "struct variant ConditionStatus::Drifted";

enum class State { Ready, Drifted };

// A tag that is not a string fails as a type error. An unknown string fails as an unknown variant
// naming both accepted values, at the tag's position.
json::Result<State> read_state(const json::Node& tag) {
  if (!tag.is_string()) return fail(json::invalid_type(tag, "variant identifier"));
  if (tag.text == "ready") return State::Ready;
  if (tag.text == "drifted") return State::Drifted;
  return fail(json::unknown_variant(tag.text, {"ready", "drifted"}, tag.pos));
}

json::Result<void> read_drifted(const json::Node& rest, ConditionStatus& out) {
  std::string reason;
  // out is replaced only after the reason has decoded, so a failure leaves out as it was.
  TARV_TRY(json::decode_struct(rest, kDriftedName, {json::field("reason", reason)}));
  out = ConditionStatus::drifted(std::move(reason));
  return {};
}

}  // namespace

const std::string* ConditionStatus::reason() const {
  if (auto d = std::get_if<Drifted>(&value)) return &d->reason;
  return nullptr;
}

json::Ordered to_json(const ConditionStatus& status) {
  json::Ordered o = json::Ordered::object();
  // The variant is chosen through reason(): a non-null pointer means drifted, null means ready.
  if (const std::string* reason = status.reason()) {
    o["state"] = "drifted";
    o["reason"] = *reason;
  } else {
    o["state"] = "ready";
  }
  return o;
}

json::Ordered to_json(const ConditionResult& result) {
  json::Ordered o = json::Ordered::object();
  o["conditionName"] = result.condition_name;
  o["conditionType"] = result.condition_type;
  o["status"] = to_json(result.status);
  return o;
}

json::Ordered to_json(const AssetEvalResult& result) {
  json::Ordered o = json::Ordered::object();
  o["assetName"] = result.asset_name;
  o["ready"] = result.ready;
  json::Ordered conditions = json::Ordered::array();
  for (const auto& c : result.conditions) conditions.push_back(to_json(c));
  o["conditions"] = std::move(conditions);
  if (result.evaluation_id) o["evaluationId"] = *result.evaluation_id;
  return o;
}

json::Result<std::string> to_compact_json(const AssetEvalResult& result) { return json::compact(to_json(result)); }

json::Result<std::string> to_pretty_json(const AssetEvalResult& result) { return json::pretty(to_json(result)); }

json::Result<std::string> to_pretty_json(const ConditionResult& result) { return json::pretty(to_json(result)); }

json::Result<void> decode(const json::Node& node, ConditionStatus& out) {
  if (node.is_object()) {
    const json::Node* tag = nullptr;
    State state = State::Ready;
    // Every member is scanned, not just up to the first "state", so a second "state" is refused at
    // its key's position. The first tag's value is checked as soon as it is met, so an unknown tag
    // fails before any later duplicate is seen.
    for (const auto& m : node.members) {
      if (m.key != "state") continue;
      if (tag) return fail(json::duplicate_field("state", m.key_end));
      tag = &m.value;
      state = TARV_TRY(read_state(*tag));
    }
    // The error points at the object's end. For example, {"reason":"x"} fails here as missing
    // "state".
    if (!tag) return fail(json::missing_field("state", node.end));
    if (state == State::Ready) {
      out = ConditionStatus::ready();
      return {};
    }
    return read_drifted(node, out);  // "state" is not a field of the variant: skipped
  }
  if (node.is_array()) {
    // An empty array has no tag and is reported like a missing "state", at the array's end.
    if (node.items.empty()) return fail(json::missing_field("state", node.end));
    State state = TARV_TRY(read_state(node.items.front()));
    // For "ready", any items after the tag are not looked at.
    if (state == State::Ready) {
      out = ConditionStatus::ready();
      return {};
    }
    // Rebuilds the array without its tag, so ["drifted","late"] is decoded as ["late"], with
    // "late" as the reason. pos and end stay those of the whole array, so errors point into the
    // original text.
    json::Node rest;
    rest.kind = json::Node::Kind::Array;
    rest.items.assign(node.items.begin() + 1, node.items.end());
    rest.pos = node.pos;
    rest.end = node.end;
    return read_drifted(rest, out);
  }
  // Anything but an object or an array, such as the bare string "ready", is a type error.
  return fail(json::invalid_type(node, kStatusName));
}

json::Result<void> decode(const json::Node& node, ConditionResult& out) {
  return json::decode_struct(node, "struct ConditionResult",
                             {json::field("conditionName", out.condition_name),
                              json::field("conditionType", out.condition_type), json::field("status", out.status)});
}

json::Result<void> decode(const json::Node& node, AssetEvalResult& out) {
  return json::decode_struct(node, "struct AssetEvalResult",
                             {json::field("assetName", out.asset_name), json::field("ready", out.ready),
                              json::field("conditions", out.conditions),
                              json::field("evaluationId", out.evaluation_id)});
}

json::Result<AssetEvalResult> read_asset_eval_result(std::string_view text) {
  return json::read_text<AssetEvalResult>(text);
}

}  // namespace tarv::evaluate
