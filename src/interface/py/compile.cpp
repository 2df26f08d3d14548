#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "runtime/compile/compile.hpp"
#include "runtime/config/config.hpp"
#include "runtime/platform/json/write.hpp"

namespace tarv::py {

// compile_assets(resources_dir, target_dir, project_dir=None): compiles and
// returns {"edges":E,"nodes":N,"target":T}, T the target argument as given.
// "tarv.yaml" is read only when a project directory is given; its export
// section is then handed to the compile.
PyObject* compile_assets(const Args& a) {
  const std::string& resources_dir = a.text(0);
  const std::string& target_dir = a.text(1);
  std::optional<config::ExportConfig> export_settings;
  if (auto project_dir = a.opt_text(2)) {
    auto loaded = config::load_config(*project_dir);
    if (!loaded) return to_py_err(loaded.error());
    export_settings = std::move(loaded->export_config);
  }
  auto outcome = run_interruptible([&] { return compile::compile(resources_dir, target_dir, export_settings); });
  if (!outcome) return nullptr;  // interrupted: dbt was stopped
  auto& compiled = *outcome;
  if (!compiled) return to_py_err(compiled.error());
  platform::json::Ordered out = platform::json::Ordered::object();
  out["edges"] = compiled->graph.edges.size();
  out["nodes"] = compiled->graph.nodes.size();
  out["target"] = target_dir;
  auto text = platform::json::compact(out);
  if (!text) return to_py_err(text.error());
  return text_result(*text);
}

}  // namespace tarv::py
