/*
 * Expands one dbt Origin's manifest into the resources it stands for. manifest_to_resources checks
 * every name it will make or hand on, and all these checks run before any resource is built; the
 * first failure ends the call. It then maps each source and model unique id to its generated name
 * and uses collect_tests to gather the tests of each. Finally it emits placeholders, Syncs and
 * model assets in a sorted order that does not depend on hashing. build_on_drift turns one asset's
 * generic tests into a Conditions resource and one drift handler; the small helpers assemble
 * Resource values and dbt argument lists.
 */
#include "runtime/dbt/generate.hpp"

#include <algorithm>
#include <variant>

#include "runtime/dbt/manifest_names.hpp"
#include "runtime/kind/name_rule.hpp"

namespace tarv::dbt {

namespace {

// Wraps a spec into a Resource carrying the current API version and metadata holding only the
// name.
template <class Spec>
kind::Resource<Spec> generated(std::string name, Spec spec) {
  return kind::Resource<Spec>{std::string(kind::API_VERSION), kind::Metadata{std::move(name)}, std::move(spec)};
}

// "--project-dir" always comes first, and each optional flag follows only when it is set. For
// example, profiles_dir "p", no profile and target "dev" give {"--project-dir", dir,
// "--profiles-dir", "p", "--target", "dev"}.
std::vector<std::string> dbt_flags(const std::string& project_dir, const std::optional<std::string>& profiles_dir,
                                   const std::optional<std::string>& profile,
                                   const std::optional<std::string>& target) {
  std::vector<std::string> flags{"--project-dir", project_dir};
  if (profiles_dir) flags.insert(flags.end(), {"--profiles-dir", *profiles_dir});
  if (profile) flags.insert(flags.end(), {"--profile", *profile});
  if (target) flags.insert(flags.end(), {"--target", *target});
  return flags;
}

// The head words come first and the shared flags after them, e.g. {"dbt", "test", "--select", "t",
// "--project-dir", dir}.
std::vector<std::string> dbt_command(std::initializer_list<std::string> head, const std::vector<std::string>& flags) {
  std::vector<std::string> args(head);
  args.insert(args.end(), flags.begin(), flags.end());
  return args;
}

kind::SyncResource one_step_sync(std::string name, std::vector<std::string> args) {
  kind::SyncSpec spec;
  spec.run.args = std::move(args);
  return generated(std::move(name), std::move(spec));
}

// Moves the handler entries out of on_drift and leaves its conditions for push. auto_sync is true
// when the Origin leaves it unset. model_name is nullopt for source placeholders.
kind::AssetResource asset(std::string name, std::vector<std::string> tags, std::vector<std::string> upstreams,
                          OnDrift& on_drift, const kind::OriginSpec::Dbt& spec,
                          std::optional<std::string> model_name) {
  kind::AssetSpec out;
  out.tags = std::move(tags);
  out.connection = spec.connection;
  out.upstreams = std::move(upstreams);
  out.on_drift = std::move(on_drift.entries);
  out.auto_sync = spec.auto_sync.value_or(true);
  out.model_name = std::move(model_name);
  return generated(std::move(name), std::move(out));
}

// How a message names a node of the manifest: "dbt model 'orders'
// (model.shop.orders)".
std::string node_label(std::string_view type, std::string_view name, std::string_view unique_id) {
  return "dbt " + std::string(type) + " " + kind::quoted_name(name) + " (" + kind::shown_name(unique_id) + ")";
}

// Every refusal is an OriginExpansion error whose text reads "{what} is refused: {why}".
compile::CompileError refused(const std::string& what, const std::string& why) {
  return compile::CompileError::with_text(compile::CompileError::Code::OriginExpansion, what + " is refused: " + why);
}

// The node `label` names when a name it hands over breaks the rule of
// manifest names.
Expected<void, compile::CompileError> check_manifest_name(std::string_view name, const std::string& label) {
  // manifest_name_problem returns a reason only for a name that breaks the rule; nullopt means the
  // name is accepted.
  if (auto problem = manifest_name_problem(name)) return fail(refused(label, *problem));
  return {};
}

// An asset name made from the node `label` names ("{origin}.{...}") by
// the rule of written Asset names. Names made from a name already made and
// checked ("dbt-tests-{asset}"), from the Origin's checked name
// ("{origin}-dbt-run") or from a checked test name ("dbt-test-{test}")
// add only texts that start or end with '-' and need no check of their
// own.
Expected<void, compile::CompileError> check_made_asset_name(const std::string& name, const std::string& label) {
  auto checked = kind::check_resource_name("Asset", name);
  if (checked) return {};
  return fail(refused("the asset name " + kind::quoted_name(name) + " made from " + label, checked.error().message));
}

// Every generic test that becomes a condition (one that depends on a
// source or model named here), in node order: its name passes the rule of
// manifest names. It has no bound of length: dbt names a generic test
// after its arguments.
Expected<void, compile::CompileError> check_test_names(const DbtManifest& manifest, const NamesById& source_names,
                                                       const NamesById& model_names) {
  for (const auto& [key, node] : manifest.nodes) {
    // Singular tests have no test_metadata and never become conditions, so their names are not
    // checked.
    if (node.resource_type != "test" || !node.test_metadata) continue;
    const auto& ids = node.depends_on.nodes;
    const bool used = std::any_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return source_names.contains(id) || model_names.contains(id);
    });
    if (!used) continue;
    // Stops at the first failing test in node key order.
    TARV_TRY(check_manifest_name(node.name, node_label("test", node.name, node.unique_id)));
  }
  return {};
}

}  // namespace

// Walks the node map in key order, so every list follows that order.
TestsById collect_tests(const std::map<std::string, DbtNode>& nodes, const NamesById& keys) {
  TestsById out;
  for (const auto& [key, node] : nodes) {
    if (node.resource_type != "test") continue;
    const auto& ids = node.depends_on.nodes;
    for (auto id = ids.begin(); id != ids.end(); ++id) {
      auto found = keys.find(*id);
      // The search over the ids before the current one skips repeats. A test whose depends_on
      // lists "model.a" twice is added to model.a's list once. The stored key is the view from
      // keys, which points into the manifest.
      if (found == keys.end() || std::find(ids.begin(), id, *id) != id) continue;
      out[found->first].push_back(&node);
    }
  }
  return out;
}

OnDrift build_on_drift(const std::vector<const DbtNode*>* tests, const std::string& asset_name,
                       const SyncReference& sync, const std::vector<std::string>& dbt_flags) {
  OnDrift out;
  // A null list, for an asset with no tests, gives an empty OnDrift.
  if (!tests) return out;
  std::vector<const DbtNode*> qualifying;
  for (const DbtNode* test : *tests)
    if (test->test_metadata) qualifying.push_back(test);
  // Only generic tests, those with test_metadata, qualify. With none, neither a Conditions
  // resource nor a handler is made.
  if (qualifying.empty()) return out;
  // stable_sort keeps tests with equal names in their collected order.
  std::stable_sort(qualifying.begin(), qualifying.end(),
                   [](const DbtNode* a, const DbtNode* b) { return a->name < b->name; });

  kind::ConditionsSpec conditions;
  conditions.conditions.reserve(qualifying.size());
  for (const DbtNode* test : qualifying) {
    kind::CommandCondition condition;
    condition.name = "dbt-test-" + test->name;
    // Each condition reruns only its own test, with the shared flags appended.
    condition.run = dbt_command({"dbt", "test", "--select", test->name}, dbt_flags);
    conditions.conditions.emplace_back(std::move(condition));
  }
  std::string conditions_name = "dbt-tests-" + asset_name;
  // The name is copied into the handler here, before it is moved into the Conditions resource on
  // the next line.
  out.entries.push_back(kind::OnDriftEntry{conditions_name, sync.name, sync.with, kind::MergePosition::BeforeOrigin});
  out.conditions = generated(std::move(conditions_name), std::move(conditions));
  return out;
}

Expected<std::vector<kind::TarvKind>, compile::CompileError> manifest_to_resources(
    const DbtManifest& manifest, const kind::OriginSpec& origin, const std::string& origin_name,
    const std::optional<std::string>& profiles_dir, const std::optional<std::string>& profile,
    const std::optional<std::string>& target) {
  // The Origin must hold the Dbt alternative; otherwise std::get throws std::bad_variant_access.
  const auto& spec = std::get<kind::OriginSpec::Dbt>(origin.value);
  const std::vector<std::string> flags = dbt_flags(spec.project_dir, profiles_dir, profile, target);
  std::vector<kind::TarvKind> out;

  // Sources: placeholder names, their tags, and the sorted placeholder list.
  NamesById source_names;
  std::unordered_map<std::string, const std::vector<std::string>*> source_tags;
  std::vector<std::string> placeholders;
  for (const auto& [key, source] : manifest.sources) {
    // For example, origin "shop", source group "raw" and table "orders" give "shop.raw.orders".
    std::string placeholder = origin_name + "." + source.source_name + "." + source.name;
    const std::string label = node_label("source", source.source_name + "." + source.name, source.unique_id);
    TARV_TRY(check_made_asset_name(placeholder, label));
    TARV_TRY(check_manifest_name(source.source_name, label));
    TARV_TRY(check_manifest_name(source.name, label));
    source_names.insert_or_assign(source.unique_id, placeholder);
    // Several sources can yield one placeholder. Only the first insertion is fresh and adds it to
    // placeholders; later ones overwrite the tags pointer, so the last source in key order
    // supplies the tags.
    auto [slot, fresh] = source_tags.insert_or_assign(std::move(placeholder), &source.tags);
    if (fresh) placeholders.push_back(slot->first);
  }
  // Sorted so the output order does not follow the hash map's order.
  std::sort(placeholders.begin(), placeholders.end());

  // Models: asset names, and the models sorted by name (ties in map order).
  NamesById model_names;
  std::vector<const DbtNode*> models;
  for (const auto& [key, node] : manifest.nodes) {
    if (node.resource_type != "model") continue;
    // For example, node "orders" with version "2" gives "orders_v2" and asset "shop.orders_v2".
    const std::string model = versioned_model_name(node);
    std::string name = origin_name + "." + model;
    const std::string label = node_label("model", model, node.unique_id);
    TARV_TRY(check_made_asset_name(name, label));
    // The model name is the asset's template value "{{ asset.modelName }}".
    TARV_TRY(check_manifest_name(node.name, label));
    // The combined name is checked on its own only for a versioned model, where it differs from
    // node.name.
    if (model != node.name) TARV_TRY(check_manifest_name(model, label));
    model_names.insert_or_assign(node.unique_id, std::move(name));
    models.push_back(&node);
  }
  // Models with equal names are ordered by versioned name, so "orders_v1" comes before
  // "orders_v2". Full ties keep key order.
  std::stable_sort(models.begin(), models.end(), [](const DbtNode* a, const DbtNode* b) {
    return a->name < b->name || (a->name == b->name && versioned_model_name(*a) < versioned_model_name(*b));
  });

  // Tests of each placeholder: the lists of all its sources joined.
  TestsById tests_by_source = collect_tests(manifest.nodes, source_names);
  // The keys view the placeholder strings held in source_names, which is not changed after this
  // point.
  std::unordered_map<std::string_view, std::vector<const DbtNode*>> placeholder_tests;
  for (const auto& [id, tests] : tests_by_source) {
    // Sources that share one placeholder pool their tests; the find drops a test already added
    // through another source.
    auto& joined = placeholder_tests[source_names.at(id)];
    for (const DbtNode* test : tests)
      if (std::find(joined.begin(), joined.end(), test) == joined.end()) joined.push_back(test);
  }
  TestsById model_tests = collect_tests(manifest.nodes, model_names);
  // Runs after all source and model checks, so a bad source or model name is reported before a bad
  // test name.
  TARV_TRY(check_test_names(manifest, source_names, model_names));

  // Pushes an asset's Conditions resource just before the asset itself.
  auto push = [&out](OnDrift& on_drift) {
    if (on_drift.conditions) out.emplace_back(std::move(*on_drift.conditions));
  };

  // The handlers of source placeholders name the no-op Sync with no template values.
  const SyncReference skip{std::string(kSkipSyncName), {}};
  bool placeholder_has_tests = false;
  for (const auto& placeholder : placeholders) {
    const std::vector<const DbtNode*>* tests = nullptr;
    auto found = placeholder_tests.find(placeholder);
    // An empty list counts as no tests.
    if (found != placeholder_tests.end() && !found->second.empty()) {
      tests = &found->second;
      placeholder_has_tests = true;
    }
    OnDrift on_drift = build_on_drift(tests, placeholder, skip, flags);
    push(on_drift);
    out.emplace_back(asset(placeholder, *source_tags.at(placeholder), {}, on_drift, spec, std::nullopt));
  }
  // Emitted once, after every placeholder, and only when some placeholder had tests.
  if (placeholder_has_tests) out.emplace_back(one_step_sync(std::string(kSkipSyncName), {"true"}));

  SyncReference sync;
  // With a default sync, no run Sync is generated, and model handlers name the given Sync with its
  // template values.
  if (spec.default_sync) {
    sync = SyncReference{spec.default_sync->sync, spec.default_sync->with};
  } else {
    sync.name = origin_name + "-dbt-run";
    // "{{ asset.modelName }}" is filled for each asset from its model_name, which holds the
    // unversioned node name.
    out.emplace_back(one_step_sync(sync.name, dbt_command({"dbt", "run", "--select", "{{ asset.modelName }}"}, flags)));
  }

  for (const DbtNode* model : models) {
    auto named = model_names.find(model->unique_id);
    std::string name = named != model_names.end() ? named->second : model->name;
    std::vector<std::string> upstreams;
    // Upstreams follow depends_on order. A source match is tried before a model match, and ids
    // that match neither (seeds and the rest) are dropped.
    for (const auto& id : model->depends_on.nodes) {
      if (auto s = source_names.find(id); s != source_names.end())
        upstreams.push_back(s->second);
      else if (auto m = model_names.find(id); m != model_names.end())
        upstreams.push_back(m->second);
    }
    auto found = model_tests.find(model->unique_id);
    OnDrift on_drift = build_on_drift(found != model_tests.end() ? &found->second : nullptr, name, sync, flags);
    push(on_drift);
    // model->name, not the versioned name, becomes model_name, so `dbt run --select` receives the
    // name dbt knows.
    out.emplace_back(asset(std::move(name), model->tags, std::move(upstreams), on_drift, spec, model->name));
  }
  return out;
}

}  // namespace tarv::dbt
