// The module functions: names, parameters and documentation,
// in registration order.
#include "interface/py/functions.hpp"

namespace tarv::py {
namespace {

// Short aliases of the four argument kinds, so each entry in the table below fits on one line.
// They are visible only in this file.
constexpr ArgKind T = ArgKind::Text;
constexpr ArgKind O = ArgKind::OptText;
constexpr ArgKind L = ArgKind::TextList;
constexpr ArgKind F = ArgKind::Flag;

// req builds a required parameter and opt an optional one, neither with a default. text_or builds
// an optional parameter of kind T with a default text. For example, text_or("resources_dir",
// "resources") gives {"resources_dir", Text, "resources", false}. The last field is true only for
// req.
Param req(const char* name, ArgKind kind) { return Param{name, kind, nullptr, true}; }
Param opt(const char* name, ArgKind kind) { return Param{name, kind, nullptr, false}; }
Param text_or(const char* name, const char* def) { return Param{name, T, def, false}; }

}  // namespace

// The handlers read arguments by position, so a parameter's place here must match the index its
// handler reads. For example, propose_sync reads text(0), list(1), text(2), opt_text(3) and
// opt_text(4) for target_dir, selectors, sync_type, stages and cache_dir. execute_sync_proposal
// reads cache_dir as opt_text(3) and force as flag(4).
const std::vector<FunctionSpec>& function_specs() {
  // The table is built once, on the first call, as a function-local static, whose initialization
  // C++ makes thread-safe. Each entry gives a name, its parameters in positional order, its
  // documentation lines (which may be empty, as for init_workspace) and its handler.
  static const std::vector<FunctionSpec> specs = {
      {"load_dbt_profiles",
       {},
       {"Loads ~/.dbt/profiles.yml and returns profile information as JSON.",
        "Returns: `{\"profiles\": [{\"name\": \"...\", \"defaultTarget\": \"...\", \"targets\": [\"...\", ...]}]}`"},
       &load_dbt_profiles},
      {"evaluate_all",
       {req("target_dir", T), req("selectors", L), opt("cache_dir", O), opt("dry_run", F)},
       {"Evaluates all compiled assets matching selectors.", "Returns JSON array of evaluation results."},
       &evaluate_all},
      {"compile_assets",
       {req("resources_dir", T), req("target_dir", T), opt("project_dir", O)},
       {"Compiles resources and returns a summary JSON.",
        "Returns: `{\"nodes\": N, \"edges\": N, \"target\": \"...\"}`"},
       &compile_assets},
      {"list_dbt_origin_dirs",
       {req("resources_dir", T)},
       {"Lists dbt Origin project directories found in `resources_dir`.",
        "Returns a comma-separated string of directories, or empty string if none."},
       &list_dbt_origin_dirs},
      {"propose_sync",
       {req("target_dir", T), req("selectors", L), req("sync_type", T), opt("stages", O), opt("cache_dir", O)},
       {"Builds sync proposals for all compiled assets matching selectors.",
        "Returns JSON array of proposals. Each proposal contains an opaque `_yaml`",
        "field used by `execute_sync_proposal`."},
       &propose_sync},
      {"execute_sync_proposal",
       {req("proposal_json", T), req("sync_type", T), opt("stages", O), opt("cache_dir", O), opt("force", F)},
       {"Executes sync for a single proposal returned by `propose_sync`."},
       &execute_sync_proposal},
      {"asset_status",
       {req("target_dir", T), req("selectors", L), opt("cache_dir", O), opt("db_path", O), opt("logs_dir", O),
        opt("suspended_dir", O)},
       {"Returns convergence status (cached evaluation + latest sync log + suspended state) as JSON."},
       &asset_status},
      {"export_dry_run", {opt("select", O)}, {"Runs export dry-run and returns JSON array of results."},
       &export_dry_run},
      {"export_logs",
       {opt("select", O), text_or("resources_dir", "resources")},
       {"Runs full export and returns JSON array of results."},
       &export_logs},
      {"try_export",
       {text_or("resources_dir", "resources"), text_or("project_dir", ".")},
       {"Attempts export if configured and interval has elapsed.",
        "Failures are logged as warnings and do not affect the caller."},
       &try_export},
      {"init_workspace", {text_or("base_dir", "."), opt("tarv_dir", O)}, {}, &init_workspace},
      {"run_dbt_debug", {req("project_dir", T), req("profile", T), req("target", O)}, {}, &run_dbt_debug},
      {"write_init_dbt_files",
       {req("base_dir", T), req("entries_json", T)},
       {"Generates and writes connection.yaml and origin.yaml from dbt project entries.",
        "`entries` is a JSON array of `[{\"projectDir\": \"...\", \"profile\": \"...\", \"target\": \"...\"}]`.",
        "Returns JSON with paths of written files."},
       &write_init_dbt_files},
      {"serve",
       {req("resources_dir", T), req("target_dir", T), req("selectors", L), opt("cache_dir", O),
        opt("project_dir", O)},
       {"Compiles resources and starts the reconciliation loop.", "Blocks until Ctrl-C is received."},
       &serve},
      {"serve_resume", {req("selectors", L)}, {}, &serve_resume},
      {"serve_halt", {req("target_dir", T), opt("reason", O)}, {}, &serve_halt},
      {"list_resources",
       {req("target_dir", T), req("kinds", L)},
       {"Lists all compiled resources in target/ as JSON."},
       &list_resources},
  };
  // Every call returns a reference to the same vector, which lives until the program ends.
  return specs;
}

}  // namespace tarv::py
