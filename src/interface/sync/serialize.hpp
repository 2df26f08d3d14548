// The texts of sync results returned to the host: compact JSON with the
// keys in declaration order.
#pragma once

#include <string>

#include "runtime/sync/error.hpp"
#include "runtime/sync/result.hpp"

namespace tarv::interface::sync {

Expected<std::string, tarv::sync::SyncError> serialize(const tarv::sync::DryRunSyncResult& result);
Expected<std::string, tarv::sync::SyncError> serialize(const tarv::sync::SyncExecutionResult& result);

}  // namespace tarv::interface::sync
