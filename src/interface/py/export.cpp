#include "interface/export.hpp"
#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/export/operations.hpp"
#include "runtime/platform/json/write.hpp"

namespace tarv::py {

namespace {

// A task without a result, as one that yields true when it completes.
async::Task<bool> completed(async::Task<void> task) {
  co_await std::move(task);
  co_return true;
}

// The module's text of a result list.
template <class Records>
PyObject* array_result(const Records& records) {
  auto text = platform::json::compact(interface::exporting::to_json(records));
  if (!text) return raise_runtime(text.error().display());
  return text_result(*text);
}

}  // namespace

// export_dry_run(select=None): the counts of what an export of the
// current directory's configuration would send.
PyObject* export_dry_run(const Args& a) {
  auto results = interface::exporting::export_dry_run(".", a.opt_text(0));
  if (!results) return raise_runtime(results.error());
  return array_result(*results);
}

// export_logs(select=None, resources_dir="resources"): an export now, on
// a runtime of its own. Ctrl-C stops it.
PyObject* export_logs(const Args& a) {
  auto runtime = async::Runtime::create();
  if (!runtime) return raise_runtime(runtime.error());
  auto results =
      block_on_interruptible(**runtime, interface::exporting::export_logs(".", a.opt_text(0), a.text(1)));
  (*runtime)->shutdown();
  if (!results) return nullptr;  // interrupted
  if (!*results) return raise_runtime(results->error());
  return array_result(**results);
}

// try_export(resources_dir="resources", project_dir="."): its failures
// are warnings; it raises only the host's own KeyboardInterrupt when
// Ctrl-C stops it.
PyObject* try_export(const Args& a) {
  auto runtime = async::Runtime::create();
  if (!runtime) return none_result();
  bool interrupted = !block_on_interruptible(**runtime, completed(exporting::try_export(a.text(0), a.text(1))));
  (*runtime)->shutdown();
  if (interrupted) return nullptr;
  return none_result();
}

}  // namespace tarv::py
