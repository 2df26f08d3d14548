/*
 * Builds the human-readable message of an EvaluateError. A prefix is chosen by its code, and when
 * an asset is named, a parenthesised suffix naming the asset and condition follows.
 */
#include "runtime/evaluate/error.hpp"

#include "runtime/kind/name_rule.hpp"

namespace tarv::evaluate {

namespace {

std::string evaluate_error_text(const EvaluateError& e) {
  using Code = EvaluateError::Code;
  switch (e.code) {
    case Code::Connection:
      return "connection error: " + e.connection.display();
    case Code::UnexpectedResult:
      return "unexpected query result: " + e.text;
    case Code::Command:
      return "command error: " + e.text;
    case Code::ConnectionRequired:
      return "condition " + kind::quoted_name(e.text) + " requires a DB connection, but none is configured";
    case Code::Log:
      return "log error: " + e.log.display();
    case Code::Compile:
      return "compile error: " + e.text;
    case Code::ParseCompiledAsset:
      return "failed to parse compiled asset: " + e.text;
    case Code::NotSelectOnly:
      return "SQL query must be a single SELECT statement (read-only direct access): " + e.text;
    case Code::Cache:
      return "cache error: " + e.text;
    case Code::Serialization:
      return "serialization error: " + e.text;
  }
  // Reached only for a code value outside the enumerators; the bare text is returned then.
  return e.text;
}

}  // namespace

std::string EvaluateError::display() const {
  std::string out = evaluate_error_text(*this);
  // Without an asset no suffix is added, even if a condition is set.
  if (asset.empty()) return out;
  out += " (asset " + kind::quoted_name(asset);
  // ConnectionRequired already quotes the condition name in its text, so it is not repeated,
  // giving e.g. "... (asset 'orders')".
  if (!condition.empty() && code != Code::ConnectionRequired) out += ", condition " + kind::quoted_name(condition);
  return out + ")";
}

}  // namespace tarv::evaluate
