#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "runtime/kind/connection/dbt/profiles.hpp"

namespace tarv::py {

namespace dbt = kind::connection::dbt;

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
  return text_result(result.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

PyObject* list_dbt_origin_dirs(const Args& /*a*/) { return not_available("list_dbt_origin_dirs"); }

PyObject* run_dbt_debug(const Args& /*a*/) { return not_available("run_dbt_debug"); }

}  // namespace tarv::py
