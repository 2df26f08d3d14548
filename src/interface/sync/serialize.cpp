/*
 * Turns either kind of sync result into compact JSON text. Both overloads go through compact_text,
 * so a writer failure becomes a SyncError with code Serialization.
 */
#include "interface/sync/serialize.hpp"

#include <nlohmann/json.hpp>

#include "runtime/platform/json/write.hpp"

namespace tarv::interface::sync {
namespace {

using tarv::sync::SyncError;

Expected<std::string, SyncError> compact_text(const nlohmann::ordered_json& value) {
  auto text = platform::json::compact(value);
  // The writer's error text becomes the SyncError's message.
  if (!text) return fail(SyncError(SyncError::Code::Serialization, text.error().display()));
  return std::move(text).value();
}

}  // namespace

Expected<std::string, SyncError> serialize(const tarv::sync::DryRunSyncResult& result) {
  return compact_text(tarv::sync::to_json(result));
}

Expected<std::string, SyncError> serialize(const tarv::sync::SyncExecutionResult& result) {
  return compact_text(tarv::sync::to_json(result));
}

}  // namespace tarv::interface::sync
