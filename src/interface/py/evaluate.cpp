#include "interface/evaluate_all.hpp"
#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "runtime/async/runtime.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/platform/json/write.hpp"

namespace tarv::py {

// evaluate_all(target_dir, selectors, cache_dir=None, dry_run=False): the
// batch on a runtime of its own, shut down (after the evaluations still
// running have ended) before the call returns. Ctrl-C stops the batch.
PyObject* evaluate_all(const Args& a) {
  auto runtime = async::Runtime::create();
  if (!runtime) return raise_runtime(runtime.error());
  const std::optional<std::string> given = a.opt_text(2);
  std::filesystem::path cache_dir =
      given ? std::filesystem::path(*given) : config::resolve_tarv_dir(".").evaluate_cache_dir();
  auto result = block_on_interruptible(
      **runtime, interface::evaluate::evaluate_all(a.text(0), a.list(1), std::move(cache_dir), a.flag(3)));
  (*runtime)->shutdown();
  if (!result) return nullptr;  // interrupted
  if (!*result) return to_py_err(result->error());
  auto text = platform::json::compact(interface::evaluate::to_json(**result));
  if (!text) return to_py_err(tarv::evaluate::EvaluateError::serialization(text.error().display()));
  return text_result(*text);
}

}  // namespace tarv::py
