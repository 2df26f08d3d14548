/*
 * Python wrappers for setting up a workspace. init_workspace creates it under the base directory,
 * with its state directory given or else the configured default. write_init_dbt_files parses a
 * JSON list of dbt project entries and writes the initial files. It reports each written path, or
 * null for a file not written.
 */
#include "interface/init.hpp"

#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "runtime/config/config.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/util/utf8.hpp"

namespace tarv::py {
namespace {

// An absent path becomes JSON null. A present one is converted lossily from its native form, so
// non-UTF-8 bytes cannot fail serialization.
platform::json::Ordered path_or_null(const std::optional<std::filesystem::path>& p) {
  if (!p) return nullptr;
  return util::lossy_utf8(p->native());
}

}  // namespace

PyObject* init_workspace(const Args& a) {
  const std::filesystem::path base_dir = a.text(0);
  const std::optional<std::string> tarv_dir = a.opt_text(1);
  // For example, init_workspace("w") uses TarvConfig's default directory, and init_workspace("w",
  // "s") uses "s".
  const std::filesystem::path state_dir = tarv_dir ? std::filesystem::path(*tarv_dir)
                                                   : config::TarvConfig::default_tarv_dir();
  auto r = interface::init::init_workspace(base_dir, state_dir);
  if (!r) return to_py_err(r.error());
  return none_result();
}

PyObject* write_init_dbt_files(const Args& a) {
  const std::filesystem::path base_dir = a.text(0);
  // The second argument is JSON text, not a list. A parse failure is raised as RuntimeError before
  // anything is written.
  auto entries = platform::json::read_text<std::vector<interface::init::DbtProjectEntry>>(a.text(1));
  if (!entries) return to_py_err(entries.error());
  auto written = interface::init::write_init_dbt_files(base_dir, *entries);
  if (!written) return to_py_err(written.error());
  platform::json::Ordered out = platform::json::Ordered::object();
  out["connectionPath"] = path_or_null(written->connection_path);
  out["originPath"] = path_or_null(written->origin_path);
  auto text = platform::json::compact(out);
  if (!text) return to_py_err(text.error());
  return text_result(*text);
}

}  // namespace tarv::py
