/*
 * Builds the one-line text shown for a CompileError from its code and the fields that code uses.
 */
#include "runtime/compile/error.hpp"

#include "runtime/kind/name_rule.hpp"

namespace tarv::compile {

std::string CompileError::display() const {
  switch (code) {
    case Code::Io:
      return "failed to read assets directory: " + message;
    case Code::Parse:
      // A Parse error built without a KindError falls back to its message.
      return parse ? parse->display() : message;
    case Code::UnresolvedRef:
      // The referrer is appended only when set. For example, kind Sync, name orders and referrer
      // "Asset 'orders' in resources/orders.yaml" give "unresolved reference: Sync 'orders' not
      // found (referred to by Asset 'orders' in resources/orders.yaml)".
      return "unresolved reference: " + kind + " " + kind::quoted_name(name) + " not found" +
             (referrer.empty() ? "" : " (referred to by " + referrer + ")");
    case Code::Duplicate:
      return "duplicate resource: " + kind + " " + kind::quoted_name(name) + " defined more than once";
    case Code::Cycle:
      return "dependency cycle detected involving " + kind::quoted_name(name);
    case Code::OriginExpansion:
      return "origin expansion failed: " + message;
    case Code::Manifest:
      return "manifest.json parse error: " + message;
    case Code::InvalidKindFilter:
      return "invalid kind filter: '" + message +
             "'. Valid values: Asset, Connection, Conditions, Sync";
    case Code::DbtCloud:
      return "dbt Cloud API error: " + message;
    case Code::Runtime:
      return "failed to create async runtime: " + message;
    case Code::SharedStateFile:
      // For this code, name and other hold the two assets, and message holds the shared state
      // file.
      return "assets " + kind::quoted_name(name) + " and " + kind::quoted_name(other) + " would share the state file " +
             kind::quoted_name(message);
    case Code::Write:
      return message;
  }
  // Reached only for a value outside the listed codes, which then shows its message alone.
  return message;
}

}  // namespace tarv::compile
