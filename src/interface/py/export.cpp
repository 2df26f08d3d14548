#include "interface/export.hpp"
#include "interface/py/functions.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/export/operations.hpp"

namespace tarv::py {

// export_dry_run(select=None): the counts of what an export of the
// current directory's configuration would send.
PyObject* export_dry_run(const Args& a) {
  auto text = interface::exporting::export_dry_run(".", a.opt_text(0));
  if (!text) return raise_runtime(text.error());
  return text_result(*text);
}

// export_logs(select=None, resources_dir="resources"): an export now, on
// a runtime of its own.
PyObject* export_logs(const Args& a) {
  auto runtime = async::Runtime::create();
  if (!runtime) return raise_runtime(runtime.error());
  auto text = (*runtime)->block_on(interface::exporting::export_logs(".", a.opt_text(0), a.text(1)));
  (*runtime)->shutdown();
  if (!text) return raise_runtime(text.error());
  return text_result(*text);
}

// try_export(resources_dir="resources", project_dir="."): never raises;
// its failures are warnings.
PyObject* try_export(const Args& a) {
  auto runtime = async::Runtime::create();
  if (!runtime) return none_result();
  (*runtime)->block_on(exporting::try_export(a.text(0), a.text(1)));
  (*runtime)->shutdown();
  return none_result();
}

}  // namespace tarv::py
