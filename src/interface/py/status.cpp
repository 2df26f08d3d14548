#include <nlohmann/json.hpp>

#include "interface/py/functions.hpp"
#include "interface/py/interrupt.hpp"
#include "runtime/config/config.hpp"
#include "runtime/config/tarv_dir.hpp"
#include "runtime/platform/json/write.hpp"
#include "runtime/serve/serve_run.hpp"
#include "runtime/status/status.hpp"
#include "runtime/storage/local_suspended_store.hpp"

namespace tarv::py {

// asset_status(target_dir, selectors, cache_dir=None, db_path=None,
// logs_dir=None, suspended_dir=None): "tarv.yaml" of the working directory
// is always loaded (a broken one fails the call); paths left out come from
// its state directory. Suspensions come from the given directory, or else
// from the store the configured back end keeps them in (as the servers).
PyObject* asset_status(const Args& a) {
  auto loaded = config::load_config(".");
  if (!loaded) return to_py_err(loaded.error());
  const config::TarvDir tarv_dir(loaded->tarv_dir);
  auto path_or = [&a](size_t i, std::filesystem::path fallback) {
    auto given = a.opt_text(i);
    return given ? std::filesystem::path(*given) : std::move(fallback);
  };
  status::StatusPaths paths;
  paths.cache_dir = path_or(2, tarv_dir.evaluate_cache_dir());
  paths.db_path = path_or(3, tarv_dir.log_db());
  paths.logs_dir = path_or(4, tarv_dir.logs_dir());
  std::shared_ptr<storage::SuspendedStore> suspensions;
  if (auto dir = a.opt_text(5)) {
    suspensions = std::make_shared<storage::LocalSuspendedStore>(*dir);
  } else {
    auto stores = serve::build_backend_stores(*loaded);
    if (!stores) return to_py_err(stores.error());
    suspensions = std::move(stores->suspended_store);
  }
  auto result = run_interruptible([&] { return status::asset_status(a.text(0), a.list(1), paths, *suspensions); });
  if (!result) return nullptr;
  if (!*result) return to_py_err(result->error());
  auto text = platform::json::compact(status::to_json(**result));
  if (!text) return to_py_err(text.error());
  return text_result(*text);
}

}  // namespace tarv::py
