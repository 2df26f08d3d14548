/*
 * Resolves one asset's spec against the compile's lookup tables and fills in command templates.
 * resolve_asset checks each upstream, then, for each on-drift entry, looks up its Conditions and
 * Sync and expands the Sync steps' args and the Command conditions' run args with
 * expand_template_string. It then checks condition names across all entries and resolves the
 * connection. The first name that cannot be found ends the resolve with an unresolved-reference
 * error.
 */
#include "runtime/compile/resolve.hpp"

#include <algorithm>

namespace tarv::compile {

namespace {

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  // An empty pattern would match at every position without advancing, so the text is returned as
  // it is.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    auto hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += to;
    // The search resumes past the match in the source, so a replacement that contains the pattern
    // is not expanded again. Example: "a{x}b{x}" with {x} replaced by 1 gives "a1b1".
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

kind::SyncStep expand_step(const kind::SyncStep& step, const std::string& asset_name,
                           const std::string& model_name, const TemplateValues& with) {
  kind::SyncStep out = step;
  for (auto& arg : out.args) arg = expand_template_string(arg, asset_name, model_name, with);
  return out;
}

}  // namespace

std::string expand_template_string(const std::string& text, const std::string& asset_name,
                                   const std::string& model_name, const TemplateValues& with) {
  std::string out = replace_all(text, "{{ asset.name }}", asset_name);
  out = replace_all(out, "{{ asset.modelName }}", model_name);
  // Keys in byte order, so a value holding another key's placeholder is
  // expanded the same way on every run.
  std::vector<const std::pair<const std::string, std::string>*> entries;
  for (const auto& entry : with) entries.push_back(&entry);
  // Example: with x set to "{{ sync.y }}" and y to "1", x is replaced first, and the later pass
  // for y turns its output into "1" within the same call.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  for (const auto* entry : entries)
    out = replace_all(out, "{{ sync." + entry->first + " }}", entry->second);
  return out;
}

kind::DesiredCondition expand_condition_templates(const kind::DesiredCondition& condition,
                                                  const std::string& asset_name,
                                                  const std::string& model_name,
                                                  const TemplateValues& with) {
  kind::DesiredCondition out = condition;
  if (auto* command = out.command()) {
    for (auto& arg : command->run) arg = expand_template_string(arg, asset_name, model_name, with);
  }
  return out;
}

Expected<ResolvedAsset, CompileError> resolve_asset(std::string name, kind::AssetSpec spec,
                                                    const AssetNames& asset_names,
                                                    const kind::connection::ConnectionMap& connections,
                                                    const ConditionsMap& conditions,
                                                    const SyncMap& syncs) {
  for (const auto& upstream : spec.upstreams) {
    if (!asset_names.contains(upstream)) return fail(CompileError::unresolved_ref("Asset", upstream));
  }
  // An asset without its own model name uses its asset name in templates.
  std::string model_name = spec.model_name ? *spec.model_name : name;

  std::vector<ResolvedOnDriftEntry> handlers;
  std::vector<kind::DesiredCondition> all_conditions;
  for (const auto& entry : spec.on_drift) {
    auto found_conditions = conditions.find(entry.conditions);
    if (found_conditions == conditions.end())
      return fail(CompileError::unresolved_ref("Conditions", entry.conditions));
    auto found_sync = syncs.find(entry.sync);
    if (found_sync == syncs.end()) return fail(CompileError::unresolved_ref("Sync", entry.sync));

    const kind::SyncSpec& sync = found_sync->second;
    kind::SyncSpec resolved_sync;
    // pre and post stay absent when the Sync has none; only the args of each step are expanded,
    // and the step's other fields are copied.
    if (sync.pre) resolved_sync.pre = expand_step(*sync.pre, name, model_name, entry.with);
    resolved_sync.run = expand_step(sync.run, name, model_name, entry.with);
    if (sync.post) resolved_sync.post = expand_step(*sync.post, name, model_name, entry.with);

    std::vector<kind::DesiredCondition> resolved_conditions;
    for (const auto& condition : found_conditions->second)
      resolved_conditions.push_back(expand_condition_templates(condition, name, model_name, entry.with));
    // Collected across every entry, so the duplicate check spans all handlers and not only one
    // Conditions list.
    all_conditions.insert(all_conditions.end(), resolved_conditions.begin(), resolved_conditions.end());
    handlers.push_back(ResolvedOnDriftEntry{std::move(resolved_conditions), entry.conditions,
                                            std::move(resolved_sync), entry.sync});
  }

  // Runs after all handlers are resolved, so a missing Conditions or Sync is reported before any
  // duplicate.
  if (auto checked = kind::validate_no_duplicate_condition_names(all_conditions); !checked)
    return fail(CompileError::parse_error(std::move(checked.error())));

  std::optional<kind::connection::ResolvedConnection> connection;
  // Resolved last, so a bad upstream or handler name is reported before a connection failure.
  if (spec.connection) connection = TARV_TRY(kind::connection::resolve_connection_by_name(*spec.connection, connections));

  ResolvedAsset out;
  out.name = std::move(name);
  out.model_name = std::move(model_name);
  // The whole spec is kept, so build_graph can still read its upstreams and tags from the result.
  out.spec = std::move(spec);
  out.resolved = std::move(handlers);
  out.connection = std::move(connection);
  return out;
}

}  // namespace tarv::compile
