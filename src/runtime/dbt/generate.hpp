// Turning the manifest of one dbt project into resources: an Asset per
// model ("{origin}.{model}", "{origin}.{model}_v{version}" for a version
// of a versioned model), a placeholder Asset per source
// ("{origin}.{source_name}.{name}"), a Conditions resource per asset with
// generic tests (each test a Command condition running `dbt test` on it),
// the Sync that runs one model ("{origin}-dbt-run", unless the Origin names
// a default sync) and the no-op Sync of the source placeholders.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/compile/error.hpp"
#include "runtime/dbt/manifest.hpp"
#include "runtime/kind/kind.hpp"
#include "runtime/util/expected.hpp"

namespace tarv::dbt {

// The Sync that the drift handlers of source placeholders refer to; it
// runs `true`.
inline constexpr std::string_view kSkipSyncName = "tarv-skip-sync";

// The Sync a generated drift handler refers to, with its template values.
struct SyncReference {
  std::string name;
  std::unordered_map<std::string, std::string> with;
};

// Unique id -> generated name (of a source placeholder or a model's
// asset); the views point into the manifest.
using NamesById = std::unordered_map<std::string_view, std::string>;

// Unique id -> the test nodes that depend on it.
using TestsById = std::unordered_map<std::string_view, std::vector<const DbtNode*>>;

// For every node whose resource_type is exactly "test", appends it once to
// the list of each entry of its depends_on.nodes that is a key of `keys`
// (a test on two models is in both lists; one that names a model twice, as
// a relationships test of a model with itself does, is in its list once).
// Lists follow the node map's order.
TestsById collect_tests(const std::map<std::string, DbtNode>& nodes, const NamesById& keys);

// The drift handlers and the Conditions resource of one asset's tests.
struct OnDrift {
  std::vector<kind::OnDriftEntry> entries;  // none or one
  std::optional<kind::ConditionsResource> conditions;
};

// Nothing when no test of `tests` has test_metadata. Otherwise the
// Conditions resource "dbt-tests-{asset}" with one Command condition
// "dbt-test-{test}" per such test, in test-name order (byte order, ties
// in list order), and one handler pairing it with `sync`.
OnDrift build_on_drift(const std::vector<const DbtNode*>* tests, const std::string& asset_name,
                       const SyncReference& sync, const std::vector<std::string>& dbt_flags);

// Every resource generated from one Origin's manifest, in this order: for
// each source placeholder (sorted by name) its Conditions and its Asset;
// the no-op Sync when any placeholder has tests; the dbt run Sync unless
// the spec has a default sync; for each model (sorted by name) its
// Conditions and its Asset. The flags appended to every dbt command line
// are "--project-dir" and, when given, "--profiles-dir", "--profile" (an
// empty profile included) and "--target", in that order.
// Names are checked before anything is made: an asset name by the rule
// of written Asset names (kind::check_resource_name), and every model,
// source and test name that becomes part of a name, a template value or a
// dbt argument by manifest_name_problem(). The first model, source or test
// (in that order) that breaks a rule fails the whole call with
// CompileError::OriginExpansion naming it.
Expected<std::vector<kind::TarvKind>, compile::CompileError> manifest_to_resources(
    const DbtManifest& manifest, const kind::OriginSpec& spec, const std::string& origin_name,
    const std::optional<std::string>& profiles_dir, const std::optional<std::string>& profile,
    const std::optional<std::string>& target);

}  // namespace tarv::dbt
