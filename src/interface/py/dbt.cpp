/*
 * Python-facing wrappers over the dbt helpers. Profiles from the default profiles file come back
 * as one JSON object, origin directories as one joined text, and `dbt debug` runs so that Ctrl-C
 * can stop it. Failures become RuntimeError, and an interrupt returns with the host's own
 * exception already set.
 */
#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "runtime/dbt/origin.hpp"
#include "runtime/warehouse/dbt/profiles.hpp"

namespace tarv::py {

namespace dbt = warehouse::dbt;

// Takes no arguments and returns {"profiles":[{"defaultTarget","name","targets"}…]}, with keys
// kept in insertion order by ordered_json.
PyObject* load_dbt_profiles(const Args& /*a*/) {
  auto file = dbt::DbtProfilesFile::load_default();
  if (!file) return to_py_err(file.error());
  nlohmann::ordered_json profiles = nlohmann::ordered_json::array();
  for (const auto& info : file->profiles_info()) {
    nlohmann::ordered_json entry;
    entry["defaultTarget"] = info.default_target;
    entry["name"] = info.name;
    entry["targets"] = info.targets;
    profiles.push_back(std::move(entry));
  }
  nlohmann::ordered_json result;
  result["profiles"] = std::move(profiles);
  // Indent -1 gives one compact line, and the replace handler substitutes invalid UTF-8 in profile
  // values instead of throwing.
  return text_result(result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// list_dbt_origin_dirs(resources_dir): the Origins' project directories
// joined with ", " (not quoted), the empty text when there are none.
PyObject* list_dbt_origin_dirs(const Args& a) {
  auto dirs = tarv::dbt::list_origin_dirs(a.text(0));
  if (!dirs) return to_py_err(dirs.error());
  std::string joined;
  for (std::size_t i = 0; i < dirs->size(); ++i) {
    if (i > 0) joined += ", ";
    // Only the pair's second member, the directory, is used. For example, directories "a" and "b"
    // give "a, b".
    joined += (*dirs)[i].second;
  }
  return text_result(joined);
}

// run_dbt_debug(project_dir, profile, target): None when `dbt debug`
// succeeds.
PyObject* run_dbt_debug(const Args& a) {
  auto ran = run_interruptible([&] { return tarv::dbt::run_dbt_debug(a.text(0), a.text(1), a.opt_text(2)); });
  if (!ran) return nullptr;  // interrupted: dbt was stopped
  const auto& outcome = *ran;
  // Only the Failed case carries dbt's message into the exception.
  switch (outcome.code) {
    case tarv::dbt::DbtDebugOutcome::Code::NotStarted: return raise_runtime("dbt command not found");
    case tarv::dbt::DbtDebugOutcome::Code::Failed: return raise_runtime("dbt debug failed: " + outcome.message);
    case tarv::dbt::DbtDebugOutcome::Code::Succeeded: break;
  }
  return none_result();
}

}  // namespace tarv::py
