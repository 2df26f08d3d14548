#include "runtime/compile/dbt_cloud_jobs.hpp"

// g++ 12 reports a false maybe-uninitialized when it inlines the move of
// the fetch's result through block_on's wrapper.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/async/runtime.hpp"
#include "runtime/async/stop.hpp"
#include "runtime/async/stop_check.hpp"
#include "runtime/dbt/cloud_api.hpp"
#include "runtime/dbt/cloud_assets.hpp"

namespace tarv::compile {

namespace {

// One fetch on `runtime`, ended (nullopt) when the calling thread's stop
// check says so: the request made for it is cancelled then.
std::optional<Expected<dbt::JobMapping, dbt::DbtCloudError>> fetch_unless_stopped(async::Runtime& runtime,
                                                                               const std::string& file) {
  const std::function<bool()>* stop_check = async::this_thread_stop_check();
  if (!stop_check) return runtime.block_on(dbt::fetch_job_model_mapping(file));
  return async::block_on_until_stopped(runtime, dbt::fetch_job_model_mapping(file),
                                       std::make_shared<async::StopSource>(), *stop_check);
}

// Fetches the mapping of each credentials file in turn on `runtime`; the
// first failure ends the fetch.
Expected<dbt::JobMappings, CompileError> fetch_mappings(async::Runtime& runtime,
                                                        const std::vector<std::string>& credentials_files) {
  dbt::JobMappings mappings;
  for (const std::string& file : credentials_files) {
    auto mapping = fetch_unless_stopped(runtime, file);
    if (!mapping) return fail(CompileError::with_text(CompileError::Code::DbtCloud, "stopped"));
    if (!*mapping) return fail(CompileError::with_text(CompileError::Code::DbtCloud, mapping->error().display()));
    mappings.emplace(file, std::move(*mapping).value());
  }
  return mappings;
}

Expected<dbt::JobMappings, CompileError> fetch_mappings(const std::vector<std::string>& credentials_files) {
  if (async::Runtime* host = async::Runtime::of_blocking_thread()) return fetch_mappings(*host, credentials_files);
  auto runtime = async::Runtime::create();
  if (!runtime) return fail(CompileError::with_text(CompileError::Code::Runtime, runtime.error()));
  return fetch_mappings(**runtime, credentials_files);
}

}  // namespace

Expected<void, CompileError> map_dbt_cloud_jobs(std::vector<ResolvedAsset>& assets) {
  const std::vector<std::string> credentials_files = dbt::find_dbt_cloud_credentials(assets);
  if (credentials_files.empty()) return {};
  auto mappings = TARV_TRY(fetch_mappings(credentials_files));
  dbt::apply_cloud_job_mappings(assets, mappings);
  return {};
}

}  // namespace tarv::compile
