/*
 * Before a sync, checks that no dbt Cloud job listed on the asset has a run in progress.
 * running_job_guard takes the asset by value, so the credentials file and job ids can be moved
 * into the dbt Cloud query. Every refusal carries SyncError::Code::DbtCloud.
 */
#include "interface/sync/guard.hpp"

#include <utility>

#include "runtime/async/runtime.hpp"
#include "runtime/dbt/cloud_api.hpp"
#include "runtime/kind/name_rule.hpp"

// g++ 12 reports a false mismatched-new-delete when it inlines the frame
// allocation of one awaitable into another of the same file.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarv::interface::sync {

using tarv::sync::SyncError;

async::Task<Expected<void, SyncError>> running_job_guard(compile::CompiledAsset asset) {
  // With no job ids, the check passes without looking at the connection.
  if (!asset.spec.dbt_cloud_job_ids) co_return Expected<void, SyncError>{};
  const std::string& name = asset.metadata.name;
  auto credentials_file = asset.connection ? asset.connection->dbt_cloud_credentials_file() : std::nullopt;
  // A missing connection and a connection without a credentials file fail alike.
  if (!credentials_file) {
    co_return fail(SyncError(SyncError::Code::DbtCloud, "asset " + kind::quoted_name(name) +
                                                            " has dbt_cloud_job_ids but no dbt Cloud credentials in "
                                                            "connection"));
  }
  auto running = co_await dbt::check_running_jobs_for_asset(std::move(*credentials_file),
                                                            std::move(*asset.spec.dbt_cloud_job_ids));
  if (!running) co_return fail(SyncError(SyncError::Code::DbtCloud, running.error().display()));
  // A single running job is enough to refuse. running_jobs_refusal builds the message from the
  // asset name and the runs found.
  if (!running->empty()) {
    co_return fail(SyncError(SyncError::Code::DbtCloud, dbt::running_jobs_refusal(name, *running).display()));
  }
  co_return Expected<void, SyncError>{};
}

}  // namespace tarv::interface::sync
