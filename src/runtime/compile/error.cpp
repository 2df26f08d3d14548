#include "runtime/compile/error.hpp"

namespace tarv::compile {

std::string CompileError::display() const {
  switch (code) {
    case Code::Io:
      return "failed to read assets directory: " + message;
    case Code::Parse:
      return parse ? parse->display() : message;
    case Code::UnresolvedRef:
      return "unresolved reference: " + kind + " '" + name + "' not found" +
             (referrer.empty() ? "" : " (referred to by " + referrer + ")");
    case Code::Duplicate:
      return "duplicate resource: " + kind + " '" + name + "' defined more than once";
    case Code::Cycle:
      return "dependency cycle detected involving '" + name + "'";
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
      return "assets '" + name + "' and '" + other + "' would share the state file '" + message + "'";
    case Code::Write:
      return message;
  }
  return message;
}

}  // namespace tarv::compile
