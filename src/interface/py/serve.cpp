#include <memory>

#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/config/config.hpp"
#include "runtime/platform/process/memory_upkeep.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/serve/halt.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/serve/stop_signals.hpp"
#include "runtime/storage/stores.hpp"

namespace tarv::py {
namespace {

// The suspension store the servers of the working directory read. A
// "tarv.yaml" that does not read or parse is raised (its configuration
// error), as asset_status raises it: the servers may well have read it
// before it broke, and a halt written anywhere else would stop nothing.
Expected<std::shared_ptr<storage::SuspendedStore>, PyObject*> working_suspension_store() {
  auto config = config::load_config(".");
  if (!config) return fail(to_py_err(config.error()));
  auto store = serve::suspension_store(*config);
  if (!store) return fail(to_py_err(store.error()));
  return std::move(store).value();
}

PyObject* names_result(const std::vector<std::string>& names) {
  auto text = platform::json::compact(platform::json::Ordered(names));
  if (!text) return to_py_err(text.error());
  return text_result(*text);
}

// Takes SIGINT and SIGTERM over for the call (into `signals`; nullptr
// when that fails). Until then the interpreter's own handler caught them,
// and it only notes a signal while a call holds the interpreter: a Ctrl-C
// noted since the call began is taken here as the run's first stop (no
// KeyboardInterrupt follows the call for it). Any other pending handler
// of the host runs now; when one raises something else, false is
// returned with that exception set, and nothing has started.
bool take_over_stop_signals(std::unique_ptr<serve::StopSignals>& signals) {
  signals = serve::StopSignals::install();
  if (PyErr_CheckSignals() == 0) return true;
  if (!PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) return false;
  PyErr_Clear();
  if (signals) signals->add_caught();
  return true;
}

}  // namespace

// serve(resources_dir, target_dir, selectors, cache_dir=None,
// project_dir=None): the server on a runtime of its own until Ctrl-C or
// SIGTERM. The call handles both signals itself from its first moment to
// its last (the interpreter's own handlers cannot run while this call
// holds it) and puts the interpreter's handling back before returning.
// The memory upkeep starts before the runtime, so that the runtime's
// threads already share the capped arenas.
PyObject* serve(const Args& a) {
  std::unique_ptr<serve::StopSignals> signals;  // outlives the runtime
  if (!take_over_stop_signals(signals)) return nullptr;
  const platform::process::MemoryUpkeep memory_upkeep;
  auto runtime = async::Runtime::create();
  if (!runtime) return raise_runtime(runtime.error());
  auto done = (*runtime)->block_on(
      serve::serve(a.text(0), a.text(1), a.list(2), a.opt_text(3), a.opt_text(4), signals.get()));
  (*runtime)->shutdown();
  if (!done) return to_py_err(done.error());
  return none_result();
}

// serve_resume(selectors): lifts the suspensions of the exact asset names
// given (every one that reads when the list is empty) and returns the
// names lifted as a JSON array. A Ctrl-C ends the store's requests (a
// bucket listing among them) and is raised.
PyObject* serve_resume(const Args& a) {
  auto store = working_suspension_store();
  if (!store) return store.error();
  auto resumed = run_interruptible([&] { return serve::resume(a.list(0), **store); });
  if (!resumed) return nullptr;
  if (!*resumed) return to_py_err(resumed->error());
  return names_result(**resumed);
}

// serve_halt(target_dir, reason=None): suspends every compiled asset not
// halted yet (reason "manual halt" by default) and returns their names.
// Both work on the suspension store the servers read (serve::suspension_store).
PyObject* serve_halt(const Args& a) {
  const std::string reason = a.opt_text(1).value_or("manual halt");
  auto store = working_suspension_store();
  if (!store) return store.error();
  auto halted = run_interruptible([&] { return serve::halt(a.text(0), reason, **store); });
  if (!halted) return nullptr;
  if (!*halted) return to_py_err(halted->error());
  return names_result(**halted);
}

}  // namespace tarv::py
