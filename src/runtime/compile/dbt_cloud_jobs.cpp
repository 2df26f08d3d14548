#include "runtime/compile/dbt_cloud_jobs.hpp"

// g++ 12 reports a false maybe-uninitialized when it inlines the move of
// the fetch's result through block_on's wrapper.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <memory>
#include <string>

#include "runtime/async/runtime.hpp"
#include "runtime/dbt/cloud_api.hpp"
#include "runtime/dbt/cloud_assets.hpp"

namespace tarv::compile {

namespace {

Expected<dbt::JobMapping, CompileError> fetch_mapping(const std::string& credentials_file) {
  auto to_compile_error = [](const dbt::DbtCloudError& e) {
    return CompileError::with_text(CompileError::Code::DbtCloud, e.display());
  };
  if (async::Runtime* host = async::Runtime::of_blocking_thread()) {
    auto mapping = host->block_on(dbt::fetch_job_model_mapping(credentials_file));
    if (!mapping) return fail(to_compile_error(mapping.error()));
    return std::move(mapping).value();
  }
  auto runtime = async::Runtime::create();
  if (!runtime) return fail(CompileError::with_text(CompileError::Code::Runtime, runtime.error()));
  auto mapping = (*runtime)->block_on(dbt::fetch_job_model_mapping(credentials_file));
  if (!mapping) return fail(to_compile_error(mapping.error()));
  return std::move(mapping).value();
}

}  // namespace

Expected<void, CompileError> map_dbt_cloud_jobs(std::vector<ResolvedAsset>& assets) {
  auto credentials_file = dbt::find_dbt_cloud_credentials(assets);
  if (!credentials_file) return {};
  auto mapping = TARV_TRY(fetch_mapping(*credentials_file));
  dbt::apply_cloud_job_mapping(assets, mapping);
  return {};
}

}  // namespace tarv::compile
