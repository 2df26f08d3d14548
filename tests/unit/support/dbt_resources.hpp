// One-line descriptions of resources generated from dbt manifests, so
// that tests compare whole resource lists with readable differences.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "runtime/kind/kind.hpp"

namespace tarv::test {

// Joins with single spaces and no trailing separator: {"a","b"} gives "a b", and an empty list
// gives an empty string.
inline std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

// Copies into std::map so keys come out sorted, which keeps the text independent of the unordered
// map's order: {b:2,a:1} gives "a=1,b=2".
inline std::string sorted_map(const std::unordered_map<std::string, std::string>& m) {
  std::map<std::string, std::string> sorted(m.begin(), m.end());
  std::string out;
  for (const auto& [k, v] : sorted) out += (out.empty() ? "" : ",") + k + "=" + v;
  return out;
}

// "Asset NAME tags=[..] up=[..] conn=C model=M auto=1 drift=[CONDITIONS>SYNC{with}]",
// "Conditions NAME [COND: ARGS; ...]", "Sync NAME run=[ARGS]" (env shown when set).
inline std::string describe(const kind::TarvKind& resource) {
  // Each kind with its own format is tried in turn; any other kind falls through to its kind name
  // and metadata name.
  if (const auto* a = std::get_if<kind::AssetResource>(&resource)) {
    std::string drift;
    // Each drift entry becomes CONDITIONS>SYNC{with}, with "(after)" added for any merge position
    // other than BeforeOrigin.
    for (const auto& e : a->spec.on_drift)
      drift += (drift.empty() ? "" : " ") + e.conditions + ">" + e.sync + "{" + sorted_map(e.with) + "}" +
               (e.merge_position == kind::MergePosition::BeforeOrigin ? "" : "(after)");
    return "Asset " + a->metadata.name + " tags=[" + joined(a->spec.tags) + "] up=[" + joined(a->spec.upstreams) +
           "] conn=" + a->spec.connection.value_or("-") + " model=" + a->spec.model_name.value_or("-") +
           " auto=" + (a->spec.auto_sync ? "1" : "0") + " drift=[" + drift + "]" +
           (a->spec.evaluate_cache_ttl ? " ttl" : "");
  }
  if (const auto* c = std::get_if<kind::ConditionsResource>(&resource)) {
    std::string conditions;
    for (const auto& condition : c->spec.conditions) {
      // A null pointer here marks a condition that is not a command, which is shown as "not a
      // command".
      const auto* command = condition.command();
      conditions += (conditions.empty() ? "" : "; ") + condition.name() + ": " +
                    (command ? joined(command->run) + (command->env.empty() ? "" : " env") : "not a command") +
                    (condition.interval() ? " interval" : "");
    }
    return "Conditions " + c->metadata.name + " [" + conditions + "]";
  }
  // pre and post are shown only as markers of presence, not their contents.
  if (const auto* s = std::get_if<kind::SyncResource>(&resource)) {
    return "Sync " + s->metadata.name + " run=[" + joined(s->spec.run.args) + "]" + (s->spec.pre ? " pre" : "") +
           (s->spec.post ? " post" : "") + (s->spec.run.env.empty() ? "" : " env");
  }
  return std::string(kind::kind_name(resource)) + " " + kind::metadata(resource).name;
}

// Keeps the input order, so comparing two lists also checks their order.
inline std::vector<std::string> describe_all(const std::vector<kind::TarvKind>& resources) {
  std::vector<std::string> out;
  for (const auto& r : resources) out.push_back(describe(r));
  return out;
}

}  // namespace tarv::test
