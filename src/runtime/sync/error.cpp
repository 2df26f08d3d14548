/*
 * Builds the text the host sees for each SyncError code by putting a fixed label before the
 * payload that code carries.
 */
#include "runtime/sync/error.hpp"

#include "runtime/kind/name_rule.hpp"

namespace tarv::sync {

std::string SyncError::display() const {
  switch (code) {
    case Code::SpecNotDefined: return "sync spec not defined for asset " + kind::quoted_name(text);
    case Code::StageNotDefined: return "stage " + kind::quoted_name(text) + " is not defined in sync spec";
    case Code::Spawn: return "failed to spawn process: " + text;
    case Code::Io: return "I/O error: " + io.display();
    // A Log or Compile error without its payload prints only the label.
    case Code::Log: return "log error: " + (log ? log->display() : std::string());
    case Code::ParseCompiledAsset: return "failed to parse compiled asset: " + text;
    case Code::Compile: return "compile error: " + (compile ? compile->display() : std::string());
    case Code::DbtCloud: return "dbt Cloud error: " + text;
    case Code::Serialization: return "serialization error: " + text;
    case Code::InvalidSyncType: return "invalid sync_type: " + text;
  }
  // Reached only for a code value outside the enumerators, such as one cast from an integer.
  return "sync error";
}

}  // namespace tarv::sync
